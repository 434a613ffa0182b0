/* SPDX-License-Identifier: MIT */
/* alloc_count.so: counts heap allocations, to show there are none after start-up.
 * LD_PRELOAD it with ALLOC_COUNT_FILE set; on SIGUSR2 the count so far is
 * written at the start of that file. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static unsigned long allocs;
static int out_fd = -1;

void *malloc(size_t n)
{
	allocs++;
	return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
	allocs++;
	return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
	allocs++;
	return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n)
{
	allocs++;
	return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
	allocs++;
	return __libc_memalign(a, n);
}

int posix_memalign(void **p, size_t a, size_t n)
{
	allocs++;
	*p = __libc_memalign(a, n);
	return *p ? 0 : ENOMEM;
}

/* only async-signal-safe calls in here */
static void report(int sig)
{
	char buf[24];
	unsigned long n = allocs;
	int i = sizeof buf;

	(void)sig;
	buf[--i] = '\n';
	do
		buf[--i] = '0' + n % 10;
	while ((n /= 10));
	pwrite(out_fd, buf + i, sizeof buf - i, 0);
}

__attribute__((constructor)) static void setup(void)
{
	struct sigaction sa;
	const char *path = getenv("ALLOC_COUNT_FILE");

	if (!path)
		return;
	out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = report;
	sa.sa_flags = SA_RESTART; /* the program's read goes on as if nothing happened */
	sigaction(SIGUSR2, &sa, NULL);
}
