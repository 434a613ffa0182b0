/* SPDX-License-Identifier: MIT */
/*
 * qd-kit: a virtual drum kit on uinput, played from standard input.
 *
 *   qd-kit [-b BUTTONS] [-a AXES] [-l LINK]
 *
 * Buttons start at BTN_TRIGGER, so the joystick driver numbers them 0, 1, 2, ...
 * With -l, LINK is made a symlink to the js node while the device exists, as
 * udev's by-id link would be.  Commands, one a line:
 *   press N | release N | hit N | axis N VALUE | destroy | create | sleep MS
 * After each create (and at start) it prints "created /dev/input/jsN".
 */
#include <linux/uinput.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "guest_kit.h"

static int buttons = 8;
static int axes = 2;
static const char *link_path;
static int fd = -1;

static void create(void)
{
	char node[320];

	fd = uinput_kit_create("qd virtual drum kit", buttons, axes, node, sizeof node);
	if (link_path)
		link_node(node, link_path);
	printf("created %s\n", node);
}

static void destroy(void)
{
	/* The link goes first, as udev's does when the device is removed. */
	if (link_path)
		unlink(link_path);
	uinput_kit_destroy(fd);
	fd = -1;
	printf("destroyed\n");
}

int main(int argc, char **argv)
{
	char line[128], cmd[16];
	int opt, n, value, args;

	while ((opt = getopt(argc, argv, "b:a:l:")) != -1) {
		switch (opt) {
		case 'b': buttons = atoi(optarg); break;
		case 'a': axes = atoi(optarg); break;
		case 'l': link_path = optarg; break;
		default:
			fprintf(stderr, "usage: qd-kit [-b BUTTONS] [-a AXES] [-l LINK]\n");
			return 2;
		}
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	create();
	while (fgets(line, sizeof line, stdin)) {
		args = sscanf(line, "%15s %d %d", cmd, &n, &value);
		if (args < 1)
			continue;
		if (!strcmp(cmd, "press") && args >= 2)
			uinput_kit_send(fd, EV_KEY, BTN_TRIGGER + n, 1);
		else if (!strcmp(cmd, "release") && args >= 2)
			uinput_kit_send(fd, EV_KEY, BTN_TRIGGER + n, 0);
		else if (!strcmp(cmd, "hit") && args >= 2) {
			uinput_kit_send(fd, EV_KEY, BTN_TRIGGER + n, 1);
			uinput_kit_send(fd, EV_KEY, BTN_TRIGGER + n, 0);
		} else if (!strcmp(cmd, "axis") && args == 3)
			uinput_kit_send(fd, EV_ABS, ABS_X + n, value);
		else if (!strcmp(cmd, "destroy") && fd >= 0)
			destroy();
		else if (!strcmp(cmd, "create") && fd < 0)
			create();
		else if (!strcmp(cmd, "sleep") && args >= 2)
			sleep_ms(n);
		else
			fprintf(stderr, "qd-kit: cannot do: %s", line);
	}
	if (fd >= 0)
		destroy();
	return 0;
}
