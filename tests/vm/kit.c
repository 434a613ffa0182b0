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
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int buttons = 8;
static int axes = 2;
static const char *link_path;
static int fd = -1;

static void die(const char *what)
{
	fprintf(stderr, "qd-kit: %s: %s\n", what, strerror(errno));
	exit(1);
}

static void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };

	nanosleep(&ts, NULL);
}

static void emit(int type, int code, int value)
{
	struct input_event ev;

	memset(&ev, 0, sizeof ev);
	ev.type = type;
	ev.code = code;
	ev.value = value;
	if (write(fd, &ev, sizeof ev) != sizeof ev)
		die("write");
}

static void send(int type, int code, int value)
{
	emit(type, code, value);
	emit(EV_SYN, SYN_REPORT, 0);
}

/* The js node is made while the device registers; look for it under the input device. */
static void find_js(char *node, size_t size)
{
	char sysname[64], dir[128];
	struct dirent *d;
	DIR *dp;
	int tries;

	if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0)
		die("UI_GET_SYSNAME");
	snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
	for (tries = 0; tries < 100; tries++) {
		dp = opendir(dir);
		while (dp && (d = readdir(dp)))
			if (!strncmp(d->d_name, "js", 2)) {
				snprintf(node, size, "/dev/input/%s", d->d_name);
				closedir(dp);
				if (access(node, F_OK) == 0)
					return;
				dp = NULL;
				break;
			}
		if (dp)
			closedir(dp);
		sleep_ms(50);
	}
	fprintf(stderr, "qd-kit: no js node for %s\n", sysname);
	exit(1);
}

static void create(void)
{
	struct uinput_setup setup;
	struct uinput_abs_setup abs;
	char node[320];
	int i;

	fd = open("/dev/uinput", O_WRONLY);
	if (fd < 0)
		die("/dev/uinput");
	ioctl(fd, UI_SET_EVBIT, EV_KEY);
	for (i = 0; i < buttons; i++)
		ioctl(fd, UI_SET_KEYBIT, BTN_TRIGGER + i);
	if (axes)
		ioctl(fd, UI_SET_EVBIT, EV_ABS);
	for (i = 0; i < axes; i++) {
		memset(&abs, 0, sizeof abs);
		abs.code = ABS_X + i;
		abs.absinfo.minimum = -127;
		abs.absinfo.maximum = 127;
		if (ioctl(fd, UI_ABS_SETUP, &abs) < 0)
			die("UI_ABS_SETUP");
	}
	memset(&setup, 0, sizeof setup);
	setup.id.bustype = BUS_USB;
	setup.id.vendor = 0x1bad;
	setup.id.product = 0x0005;
	snprintf(setup.name, sizeof setup.name, "qd virtual drum kit");
	if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0)
		die("creating the device");
	find_js(node, sizeof node);
	if (link_path) {
		unlink(link_path);
		if (symlink(node, link_path) < 0)
			die(link_path);
	}
	printf("created %s\n", node);
}

static void destroy(void)
{
	/* The link goes first, as udev's does when the device is removed. */
	if (link_path)
		unlink(link_path);
	ioctl(fd, UI_DEV_DESTROY);
	close(fd);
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
			send(EV_KEY, BTN_TRIGGER + n, 1);
		else if (!strcmp(cmd, "release") && args >= 2)
			send(EV_KEY, BTN_TRIGGER + n, 0);
		else if (!strcmp(cmd, "hit") && args >= 2) {
			send(EV_KEY, BTN_TRIGGER + n, 1);
			send(EV_KEY, BTN_TRIGGER + n, 0);
		} else if (!strcmp(cmd, "axis") && args == 3)
			send(EV_ABS, ABS_X + n, value);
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
