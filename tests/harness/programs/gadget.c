/* SPDX-License-Identifier: MIT */
/*
 * qd-gadget: a USB drum controller made with the kernel's HID gadget on dummy_hcd,
 * so the guest's USB stack, usbhid, joydev and udev all see a real device.
 *
 *   qd-gadget KIT
 *
 * KIT is a key of tests/harness/tables/kits.tsv.  Sets the gadget up in configfs with that kit's
 * USB ids and strings and plugs it
 * in, then takes commands on standard input, one a line:
 *   press N... | release N... | hit N | unplug | plug | sleep MS | at MS
 * press and release change the buttons listed in one report, as a kit does for
 * pads hit together.  at MS waits until MS milliseconds after the first at, which
 * waits not at all: a beat that keeps its tempo whatever each report costs.
 * It prints "plugged" and "unplugged" when done.  At end of input it unplugs and
 * removes the gadget.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "guest_kit.h"
#include "kit_facts.h"

#define GADGET "/sys/kernel/config/usb_gadget/qd"
#define UDC "dummy_udc.0"

/* A gamepad: eight buttons, then X and Y axes of one byte each. */
/* clang-format off */
static const unsigned char report_desc[] = {
	0x05, 0x01, 0x09, 0x05, 0xa1, 0x01,		/* Generic Desktop, Game Pad, Application */
	0x05, 0x09, 0x19, 0x01, 0x29, 0x08,		/* Buttons 1..8 */
	0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31,		/* X, Y */
	0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
	0xc0,
};
/* clang-format on */

/* The ids only make the device enumerate; udev's by-id links come from the strings. */
static const struct kit_facts kits[] = KITS;

static int hidg = -1;
static unsigned char report[3];

static void put(const char *path, const void *data, size_t size)
{
	int fd = open(path, O_WRONLY);

	if (fd < 0 || write(fd, data, size) != (ssize_t)size)
		die(path);
	close(fd);
}

static void put_str(const char *path, const char *s)
{
	put(path, s, strlen(s));
}

static void make_dir(const char *path)
{
	if (mkdir(path, 0755) < 0 && errno != EEXIST)
		die(path);
}

static void setup(const struct kit_facts *k)
{
	make_dir(GADGET);
	put_str(GADGET "/idVendor", k->vendor_id);
	put_str(GADGET "/idProduct", k->product_id);
	put_str(GADGET "/bcdUSB", "0x0200");
	make_dir(GADGET "/strings/0x409");
	put_str(GADGET "/strings/0x409/manufacturer", k->manufacturer);
	put_str(GADGET "/strings/0x409/product", k->product);
	if (*k->serial)
		put_str(GADGET "/strings/0x409/serialnumber", k->serial);
	make_dir(GADGET "/functions/hid.usb0");
	put_str(GADGET "/functions/hid.usb0/protocol", "0");
	put_str(GADGET "/functions/hid.usb0/subclass", "0");
	put_str(GADGET "/functions/hid.usb0/report_length", "3");
	put(GADGET "/functions/hid.usb0/report_desc", report_desc, sizeof report_desc);
	make_dir(GADGET "/configs/c.1");
	make_dir(GADGET "/configs/c.1/strings/0x409");
	put_str(GADGET "/configs/c.1/strings/0x409/configuration", "drums");
	put_str(GADGET "/configs/c.1/MaxPower", "100");
	if (symlink(GADGET "/functions/hid.usb0", GADGET "/configs/c.1/hid.usb0") < 0 && errno != EEXIST)
		die("linking the function");
}

static void teardown(void)
{
	unlink(GADGET "/configs/c.1/hid.usb0");
	rmdir(GADGET "/configs/c.1/strings/0x409");
	rmdir(GADGET "/configs/c.1");
	rmdir(GADGET "/functions/hid.usb0");
	rmdir(GADGET "/strings/0x409");
	rmdir(GADGET);
}

static void plug(void)
{
	int tries;

	put_str(GADGET "/UDC", UDC);
	for (tries = 0; (hidg = open("/dev/hidg0", O_RDWR)) < 0; tries++) {
		if (tries >= 100)
			die("/dev/hidg0");
		sleep_ms(50);
	}
	memset(report, 0, sizeof report);
	printf("plugged\n");
}

static void unplug(void)
{
	close(hidg);
	hidg = -1;
	put_str(GADGET "/UDC", "\n");
	printf("unplugged\n");
}

static void send_report(void)
{
	if (write(hidg, report, sizeof report) != sizeof report)
		die("writing a report");
}

/* Presses or releases the buttons numbered in text, in one report; numbers
 * beyond the eight buttons are ignored. */
static void set_buttons(const char *text, int down)
{
	unsigned char mask = 0;
	char *end;
	long n;

	for (;; text = end) {
		n = strtol(text, &end, 10);
		if (end == text)
			break;
		if (n >= 0 && n <= 7)
			mask |= 1 << n;
	}
	if (mask) {
		if (down)
			report[0] |= mask;
		else
			report[0] &= ~mask;
		send_report();
	}
}

static long long now_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Waits until ms milliseconds after the first call, which sets that moment. */
static void at(long ms)
{
	static long long zero = -1;
	long long when;
	struct timespec t;

	if (zero < 0)
		zero = now_ns() - ms * 1000000LL;
	when = zero + ms * 1000000LL;
	t.tv_sec = when / 1000000000LL;
	t.tv_nsec = when % 1000000000LL;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR)
		;
}

int main(int argc, char **argv)
{
	const struct kit_facts *k = NULL;
	char line[128], cmd[16];
	int n, args, end;
	size_t i;

	for (i = 0; argc == 2 && i < KIT_COUNT; i++)
		if (!strcmp(argv[1], kits[i].key))
			k = &kits[i];
	if (!k) {
		fprintf(stderr, "usage: qd-gadget KIT, one of:");
		for (i = 0; i < KIT_COUNT; i++)
			fprintf(stderr, " %s", kits[i].key);
		fputc('\n', stderr);
		return 2;
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	setup(k);
	plug();
	while (fgets(line, sizeof line, stdin)) {
		end = 0;
		args = sscanf(line, "%15s%n %d", cmd, &end, &n);
		if (args < 1)
			continue;
		if (!strcmp(cmd, "press") && args == 2 && hidg >= 0)
			set_buttons(line + end, 1);
		else if (!strcmp(cmd, "release") && args == 2 && hidg >= 0)
			set_buttons(line + end, 0);
		else if (!strcmp(cmd, "hit") && args == 2 && hidg >= 0) {
			set_buttons(line + end, 1);
			set_buttons(line + end, 0);
		} else if (!strcmp(cmd, "unplug") && hidg >= 0)
			unplug();
		else if (!strcmp(cmd, "plug") && hidg < 0)
			plug();
		else if (!strcmp(cmd, "sleep") && args == 2)
			sleep_ms(n);
		else if (!strcmp(cmd, "at") && args == 2)
			at(n);
		else
			fprintf(stderr, "qd-gadget: cannot do: %s", line);
	}
	if (hidg >= 0)
		unplug();
	teardown();
	return 0;
}
