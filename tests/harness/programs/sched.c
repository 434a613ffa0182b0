/* SPDX-License-Identifier: MIT */
/*
 * qd-sched: how a process is scheduled, on one line, for the scenarios to
 * compare with what a unit asks for.
 *
 *   qd-sched PID
 *
 * prints "policy=fifo|rr|other|batch|idle|deadline priority=N reset_on_fork=0|1
 * rttime_us=SOFT:HARD", where rttime_us is the process's RLIMIT_RTTIME, each
 * limit "unlimited" or microseconds.  Exit status 1 when there is no such
 * process.
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

static const char *policy_name(int policy)
{
	switch (policy) {
	case SCHED_OTHER: return "other";
	case SCHED_FIFO: return "fifo";
	case SCHED_RR: return "rr";
	case SCHED_BATCH: return "batch";
	case SCHED_IDLE: return "idle";
	case 6: return "deadline"; /* SCHED_DEADLINE */
	default: return "unknown";
	}
}

static void print_limit(rlim_t v)
{
	if (v == RLIM_INFINITY)
		fputs("unlimited", stdout);
	else
		printf("%llu", (unsigned long long)v);
}

int main(int argc, char **argv)
{
	struct sched_param param;
	struct rlimit rttime;
	pid_t pid;
	int policy;

	if (argc != 2) {
		fputs("usage: qd-sched PID\n", stderr);
		return 2;
	}
	pid = atoi(argv[1]);
	policy = sched_getscheduler(pid);
	if (policy < 0 || sched_getparam(pid, &param) < 0 || prlimit(pid, RLIMIT_RTTIME, NULL, &rttime) < 0) {
		perror("qd-sched");
		return 1;
	}
	printf("policy=%s priority=%d reset_on_fork=%d rttime_us=", policy_name(policy & ~SCHED_RESET_ON_FORK),
	       param.sched_priority, !!(policy & SCHED_RESET_ON_FORK));
	print_limit(rttime.rlim_cur);
	putchar(':');
	print_limit(rttime.rlim_max);
	putchar('\n');
	return 0;
}
