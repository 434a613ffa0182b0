// SPDX-License-Identifier: MIT
// Preloaded into udevadm so that it takes a tmpfs laid out like sysfs for
// sysfs itself: the udev rules can then run against a made-up controller.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

int fstatfs64(int fd, struct statfs64 *buf)
{
	static int (*real_fstatfs64)(int, struct statfs64 *);
	char link[64], path[4096];
	ssize_t n;

	if (!real_fstatfs64)
		real_fstatfs64 = (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
	if (real_fstatfs64(fd, buf) < 0)
		return -1;
	if (buf->f_type != TMPFS_MAGIC)
		return 0;
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	n = readlink(link, path, sizeof path - 1);
	if (n > 0) {
		path[n] = 0;
		if (strcmp(path, "/sys") == 0 || strncmp(path, "/sys/", 5) == 0)
			buf->f_type = SYSFS_MAGIC;
	}
	return 0;
}
