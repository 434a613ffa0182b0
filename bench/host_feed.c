/* SPDX-License-Identifier: MIT */
/* host_feed: plays records into the stand-in's controller socket as fast as it takes them.
 *   host_feed FD hits N     N pad records: press, release, press..., pads in turn
 *   host_feed FD file PATH  PATH's bytes, one 8-byte record a packet */
#include <linux/joystick.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static void send_one(int fd, const void *rec)
{
	if (send(fd, rec, sizeof(struct js_event), 0) != sizeof(struct js_event)) {
		perror("host_feed: send");
		exit(1);
	}
}

int main(int argc, char **argv)
{
	struct js_event js;
	long i, n;
	FILE *f;

	if (argc != 4) {
		fputs("usage: host_feed FD hits N | host_feed FD file PATH\n", stderr);
		return 2;
	}
	int fd = atoi(argv[1]);
	if (!strcmp(argv[2], "hits")) {
		n = atol(argv[3]);
		memset(&js, 0, sizeof js);
		js.type = JS_EVENT_BUTTON;
		for (i = 0; i < n; i++) {
			js.time = i;
			js.number = i / 2 % 5;
			js.value = !(i & 1);
			send_one(fd, &js);
		}
		return 0;
	}
	f = fopen(argv[3], "rb");
	if (!f)
		return perror(argv[3]), 1;
	while (fread(&js, sizeof js, 1, f) == 1)
		send_one(fd, &js);
	return 0;
}
