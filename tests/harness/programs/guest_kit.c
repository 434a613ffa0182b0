/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "guest_kit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Shared plumbing for programs that stand in for a drum kit or start the bridge: it creates and
   drives a uinput joystick, applies scheduling settings and parses the announced port. Failures
   that matter end in die(), so callers mostly get no error code to check. A kit's descriptor comes
   from uinput_kit_create(), carries every event sent, and ends with uinput_kit_destroy(). */
void (*die_hook)(void);

/* The message is printed before the hook runs, so the hook cannot disturb the errno being
   reported. */
void die(const char *what)
{
	fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
	if (die_hook)
		die_hook();
	exit(1);
}

void set_sched(int pid, const char *value)
{
	struct sched_param param = { 0 };
	char name[16], flag[16] = "";
	int policy;

	/* The flag stays empty when absent: "fifo:50" converts two fields and passes,
	   "fifo:50:reset-on-fork" converts three. */
	if (sscanf(value, "%15[a-z]:%d:%15s", name, &param.sched_priority, flag) < 2)
		die("scheduling: want POLICY:PRIORITY[:reset-on-fork]");
	if (!strcmp(name, "fifo"))
		policy = SCHED_FIFO;
	else if (!strcmp(name, "rr"))
		policy = SCHED_RR;
	else if (!strcmp(name, "other"))
		policy = SCHED_OTHER;
	else
		die("scheduling: policy fifo, rr or other");
	if (!strcmp(flag, "reset-on-fork"))
		policy |= SCHED_RESET_ON_FORK;
	else if (flag[0])
		die("scheduling: only reset-on-fork after the priority");
	if (sched_setscheduler(pid, policy, &param) < 0)
		die("sched_setscheduler");
}

void sched_as_unit(void)
{
	const char *sched = getenv("PROG_SCHED"), *rttime = getenv("PROG_RTTIME");
	unsigned long long soft, hard;
	struct rlimit lim;

	/* The limit goes in before the policy, so it already holds when real-time scheduling starts. */
	if (rttime) {
		if (sscanf(rttime, "%llu:%llu", &soft, &hard) != 2)
			die("PROG_RTTIME: want SOFT:HARD");
		lim.rlim_cur = soft;
		lim.rlim_max = hard;
		if (setrlimit(RLIMIT_RTTIME, &lim) < 0)
			die("setrlimit");
	}
	if (sched)
		set_sched(0, sched);
}

void read_announce(int fd, int *client, int *port)
{
	char line[256], *p;
	size_t len = 0;
	ssize_t n;

	/* A pipe may deliver the line in pieces, so reading goes on until a newline arrives or 255
	   bytes are held, leaving room for the terminator. */
	while (len < sizeof line - 1 && !memchr(line, '\n', len)) {
		n = read(fd, line + len, sizeof line - 1 - len);
		if (n <= 0)
			die("no announce line");
		len += n;
	}
	line[len] = 0;
	/* Searching from the end skips brackets in the client name: a line ending in "[128:0]" gives
	   client 128, port 0. */
	p = strrchr(line, '[');
	if (!p || sscanf(p, "[%d:%d]", client, port) != 2)
		die("announce line");
}

void sleep_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	nanosleep(&ts, NULL);
}

/* The js node is made while the device registers; look for it under the input device. */
static void find_js(int fd, char *node, size_t size)
{
	char sysname[64], dir[128];
	struct dirent *d;
	DIR *dp;
	int tries;

	if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0)
		die("UI_GET_SYSNAME");
	snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
	/* 400 tries 5 ms apart allow about two seconds for the node to appear and become readable. */
	for (tries = 0; tries < 400; tries++) {
		node[0] = 0;
		dp = opendir(dir);
		while (dp && (d = readdir(dp)))
			if (!strncmp(d->d_name, "js", 2))
				snprintf(node, size, "/dev/input/%s", d->d_name);
		if (dp)
			closedir(dp);
		if (node[0] && access(node, R_OK) == 0)
			return;
		sleep_ms(5);
	}
	/* die() prints errno, which the polling calls may have left at something unrelated. */
	errno = ENOENT;
	die("no js node");
}

int uinput_kit_create(const char *name, int buttons, int axes, char *node, size_t size)
{
	struct uinput_setup setup;
	struct uinput_abs_setup abs;
	int fd, i;

	fd = open("/dev/uinput", O_WRONLY);
	if (fd < 0)
		die("/dev/uinput");
	/* Event types, buttons and axes must be declared before UI_DEV_CREATE, which fixes what the
	   device can report. */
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
	snprintf(setup.name, sizeof setup.name, "%s", name);
	if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0)
		die("creating the uinput device");
	find_js(fd, node, size);
	return fd;
}

void uinput_kit_destroy(int fd)
{
	ioctl(fd, UI_DEV_DESTROY);
	close(fd);
}

void uinput_kit_send(int fd, int type, int code, int value)
{
	struct input_event ev[2];

	memset(ev, 0, sizeof ev);
	ev[0].type = type;
	ev[0].code = code;
	ev[0].value = value;
	ev[1].type = EV_SYN;
	ev[1].code = SYN_REPORT;
	if (write(fd, ev, sizeof ev) != sizeof ev)
		die("uinput write");
}

void link_node(const char *node, const char *link)
{
	mkdir("/dev/input/by-id", 0755);
	/* symlink() fails if the name exists, so a link left from an earlier device is removed first. */
	unlink(link);
	if (symlink(node, link) < 0)
		die(link);
}
