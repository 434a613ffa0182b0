/* SPDX-License-Identifier: MIT */
/* guest_bench: runs inside the VM on the real kernel.  It is the drum kit
 * (a uinput device whose joystick node it links to the first known kit path)
 * and the listener (a sequencer client subscribed to the program's port).
 *
 *   guest_bench hits N PROG...     N hits in lock step: CPU per hit, latency, peak RSS
 *   guest_bench burst N PROG...    N hits in bursts of 16: CPU per hit
 *   guest_bench start N PROG...    exec to announce line, N times
 *   guest_bench replug N PROG...   N unplug/replug cycles, some with a pad held
 *   guest_bench spin N PROG...     PROG spins instead (N unused): how long until
 *                                  PROG_SCHED and PROG_RTTIME stop it, and how
 *
 * Scheduling, "POLICY:PRIORITY[:reset-on-fork]" with POLICY fifo, rr or
 * other: LISTENER_SCHED for the listener (and the kit), as a synth's MIDI
 * thread runs; PROG_SCHED for the program, as a unit starts it (otherwise it
 * runs as a plain process, whatever the listener's).  PROG_RTTIME="SOFT:HARD"
 * is the program's RLIMIT_RTTIME in us, as a unit's LimitRTTIME=.
 * HIT_GAP_US spaces the hits of "hits" by that long after each note.
 *
 * A hit is one pad record, a press or a release, and its one note.  Each is
 * written to uinput and the next goes only once its note arrived, so the
 * joystick buffer never overflows.
 * Results are printed as "key value" lines on stdout. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sound/asequencer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guest_kit.h"
#include "kit_facts.h"

static const unsigned char pad_notes[PAD_COUNT] = PAD_NOTES;
static const struct kit_facts kits[] = KITS;

static int kit = -1, seq = -1, me, my_port;
static pid_t prog_pid;
static int prog_out, prog_err;
static int prog_client, prog_port;
static int sounding[128]; /* note-ons heard minus their note-offs */

/* On the way out: stop the program and show what it said. */
static void kill_prog(void)
{
	char buf[512];
	ssize_t n;

	if (prog_pid > 0) {
		kill(prog_pid, SIGKILL);
		while ((n = read(prog_err, buf, sizeof buf)) > 0)
			fwrite(buf, 1, n, stderr);
	}
	exit(2);
}

static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Five buttons: the joystick driver numbers them 0 to 4. */
static void kit_plug(void)
{
	char node[300];

	kit = uinput_kit_create(kits[0].name, PAD_COUNT, 0, node, sizeof node);
	link_node(node, kits[0].link);
}

static void kit_unplug(void)
{
	unlink(kits[0].link);
	uinput_kit_destroy(kit);
	kit = -1;
}

static void kit_button(int pad, int down)
{
	uinput_kit_send(kit, EV_KEY, BTN_TRIGGER + pad, down);
}

static void seq_open_listener(void)
{
	struct snd_seq_port_info port;

	seq = open("/dev/snd/seq", O_RDWR | O_NONBLOCK);
	if (seq < 0 || ioctl(seq, SNDRV_SEQ_IOCTL_CLIENT_ID, &me) < 0)
		die("/dev/snd/seq");
	memset(&port, 0, sizeof port);
	port.addr.client = me;
	strcpy(port.name, "bench listener");
	port.capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
	port.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_APPLICATION;
	if (ioctl(seq, SNDRV_SEQ_IOCTL_CREATE_PORT, &port) < 0)
		die("create port");
	my_port = port.addr.port;
}

static struct snd_seq_port_subscribe prog_subscription(void)
{
	struct snd_seq_port_subscribe sub;

	memset(&sub, 0, sizeof sub);
	sub.sender.client = prog_client;
	sub.sender.port = prog_port;
	sub.dest.client = me;
	sub.dest.port = my_port;
	return sub;
}

static int still_subscribed(void)
{
	struct snd_seq_port_subscribe sub = prog_subscription();

	return ioctl(seq, SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION, &sub) == 0;
}

/* Next note event from the program, or type 0 after timeout_ms. */
static struct snd_seq_event next_note(int timeout_ms)
{
	struct snd_seq_event ev;
	struct pollfd p = { seq, POLLIN, 0 };

	for (;;) {
		if (read(seq, &ev, sizeof ev) == sizeof ev) {
			if (ev.type == SNDRV_SEQ_EVENT_NOTEON)
				sounding[ev.data.note.note & 127]++;
			else if (ev.type == SNDRV_SEQ_EVENT_NOTEOFF && sounding[ev.data.note.note & 127] > 0)
				sounding[ev.data.note.note & 127]--;
			else
				continue;
			return ev;
		}
		if (errno != EAGAIN)
			die("sequencer read");
		if (poll(&p, 1, timeout_ms) <= 0) {
			ev.type = 0;
			return ev;
		}
	}
}

static void drain_notes(void)
{
	while (next_note(50).type)
		;
}

/* Sets pid's scheduling from a "POLICY:PRIORITY[:reset-on-fork]" value. */
/* Starts the program, stdout and stderr on pipes; returns when it announced. */
static long long prog_start(char **argv)
{
	int out[2], err[2];
	long long t0;

	if (pipe(out) < 0 || pipe(err) < 0)
		die("pipe");
	t0 = now_ns();
	prog_pid = fork();
	if (prog_pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		close(out[0]);
		close(err[0]);
		close(out[1]);
		close(err[1]);
		close(seq);
		if (kit >= 0)
			close(kit);
		sched_as_unit();
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	prog_out = out[0];
	prog_err = err[0];
	read_announce(prog_out, &prog_client, &prog_port);
	return now_ns() - t0;
}

static void prog_stop(void)
{
	kill(prog_pid, SIGTERM);
	waitpid(prog_pid, NULL, 0);
	close(prog_out);
	close(prog_err);
	prog_pid = 0;
}

static void prog_listen(void)
{
	struct snd_seq_port_subscribe sub = prog_subscription();

	if (ioctl(seq, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &sub) < 0)
		die("subscribe");
	drain_notes();
}

/* CPU time of all the program's threads, in ns. */
static long long prog_cpu_ns(void)
{
	char path[64], buf[400];
	struct dirent *de;
	long long sum = 0;
	DIR *d;
	FILE *f;

	snprintf(path, sizeof path, "/proc/%d/task", prog_pid);
	d = opendir(path);
	while (d && (de = readdir(d))) {
		if (de->d_name[0] == '.')
			continue;
		snprintf(buf, sizeof buf, "%s/%s/schedstat", path, de->d_name);
		f = fopen(buf, "r");
		if (f && fgets(buf, sizeof buf, f))
			sum += atoll(buf);
		if (f)
			fclose(f);
	}
	if (d)
		closedir(d);
	return sum;
}

/* A number from one of the program's /proc files, by the key that starts its line. */
static long prog_proc(const char *file, const char *key)
{
	char path[64], line[256];
	long kb = -1;
	FILE *f;

	snprintf(path, sizeof path, "/proc/%d/%s", prog_pid, file);
	f = fopen(path, "r");
	while (f && fgets(line, sizeof line, f))
		if (!strncmp(line, key, strlen(key)))
			kb = atol(line + strlen(key) + 1);
	if (f)
		fclose(f);
	return kb;
}

static long prog_status(const char *key)
{
	return prog_proc("status", key);
}

static int prog_fd_count(void)
{
	char path[64];
	struct dirent *de;
	int n = 0;
	DIR *d;

	snprintf(path, sizeof path, "/proc/%d/fd", prog_pid);
	d = opendir(path);
	while (d && (de = readdir(d)))
		n += de->d_name[0] != '.';
	if (d)
		closedir(d);
	return n;
}

/* With alloc_count.so preloaded: the program's heap allocations so far, else -1. */
static long prog_allocs(void)
{
	const char *path = getenv("ALLOC_COUNT_FILE");
	long n = -1;
	FILE *f;

	if (!path)
		return -1;
	kill(prog_pid, SIGUSR2);
	sleep_ms(100);
	f = fopen(path, "r");
	if (!f || fscanf(f, "%ld", &n) != 1)
		die("allocation count");
	fclose(f);
	return n;
}

/* With STRACE_OUT set: strace -c counting the program's system calls from now on. */
static pid_t strace_start(void)
{
	const char *out = getenv("STRACE_OUT");
	char pid[16], path[64], line[256];
	pid_t tracer;
	int traced = 0, tries;
	FILE *f;

	if (!out)
		return 0;
	snprintf(pid, sizeof pid, "%d", prog_pid);
	tracer = fork();
	if (tracer == 0) {
		execlp("strace", "strace", "-c", "-f", "-o", out, "-p", pid, (char *)NULL);
		_exit(127);
	}
	/* counting starts once the tracer is attached */
	snprintf(path, sizeof path, "/proc/%d/status", prog_pid);
	for (tries = 0; !traced && tries < 500; tries++) {
		f = fopen(path, "r");
		while (f && fgets(line, sizeof line, f))
			if (!strncmp(line, "TracerPid:", 10))
				traced = atoi(line + 10) != 0;
		if (f)
			fclose(f);
		if (!traced)
			sleep_ms(10);
	}
	if (!traced)
		die("strace did not attach");
	return tracer;
}

static void strace_stop(pid_t tracer)
{
	if (!tracer)
		return;
	kill(tracer, SIGINT);
	waitpid(tracer, NULL, 0);
}

static int cmp_ll(const void *a, const void *b)
{
	long long x = *(const long long *)a, y = *(const long long *)b;

	return (x > y) - (x < y);
}

/* Presses or releases a pad and waits for its note; returns the latency or -1. */
static long long one_edge(int pad, int down)
{
	struct snd_seq_event ev;
	long long t0 = now_ns();

	kit_button(pad, down);
	for (;;) {
		ev = next_note(2000);
		if (!ev.type)
			return -1;
		if (ev.data.note.note == pad_notes[pad] &&
		    (ev.type == SNDRV_SEQ_EVENT_NOTEON) == down)
			return now_ns() - t0;
	}
}

static void sleep_us(long us)
{
	struct timespec ts = { us / 1000000, us % 1000000 * 1000 };

	while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
		;
}

static int run_hits(long n, char **argv)
{
	/* A real-time listener that sent the next hit at once would preempt the
	 * program before it is back in read(): HIT_GAP_US spaces the hits, as a
	 * drummer's are, so that it sleeps once per hit. */
	long gap_us = getenv("HIT_GAP_US") ? atol(getenv("HIT_GAP_US")) : 0;
	long long *lat = malloc(n * sizeof *lat), cpu, elapsed;
	long i, lost = 0, allocs, sw;
	pid_t tracer;

	if (!lat)
		die("malloc");
	kit_plug();
	prog_start(argv);
	prog_listen();
	allocs = prog_allocs();
	/* warm up, then count from here */
	for (i = 0; i < 2000; i++)
		one_edge(i / 2 % PAD_COUNT, !(i & 1));
	tracer = strace_start();
	sw = prog_status("voluntary_ctxt_switches:");
	cpu = prog_cpu_ns();
	elapsed = now_ns();
	for (i = 0; i < n; i++) {
		lat[i] = one_edge(i / 2 % PAD_COUNT, !(i & 1));
		lost += lat[i] < 0;
		if (gap_us)
			sleep_us(gap_us);
	}
	cpu = prog_cpu_ns() - cpu;
	elapsed = now_ns() - elapsed;
	sw = prog_status("voluntary_ctxt_switches:") - sw;
	sleep_ms(100); /* the last write returns after its note arrived */
	strace_stop(tracer);
	if (allocs >= 0)
		printf("allocs_after_start %ld\n", prog_allocs() - allocs);
	qsort(lat, n, sizeof *lat, cmp_ll);
	printf("hits %ld\nlost %ld\n", n, lost);
	printf("cpu_ns_per_hit %.1f\n", (double)cpu / n);
	printf("wall_ns_per_hit %.1f\n", (double)elapsed / n);
	printf("sleeps_per_hit %.3f\n", (double)sw / n);
	printf("lat_p50_ns %lld\nlat_p99_ns %lld\nlat_p999_ns %lld\nlat_max_ns %lld\n",
	       lat[n / 2], lat[n * 99 / 100], lat[n * 999 / 1000], lat[n - 1]);
	printf("vmhwm_kb %ld\nvmrss_kb %ld\n", prog_status("VmHWM:"), prog_status("VmRSS:"));
	/* Linux 6.1 adds up each thread's resident pages in batches, so VmRSS and VmHWM
	 * can lag by megabytes; smaps_rollup counts the pages themselves. */
	printf("rss_counted_kb %ld\n", prog_proc("smaps_rollup", "Rss:"));
	prog_stop();
	kit_unplug();
	free(lat);
	return lost != 0;
}

/* Bursts of records written back to back, then all their notes awaited: the
 * program finds records waiting and reads them without sleeping in between. */
static int run_burst(long n, char **argv)
{
	const int burst = 16; /* well inside joydev's 64-record buffer */
	long long cpu;
	long i, j, lost = 0, sw;

	kit_plug();
	prog_start(argv);
	prog_listen();
	for (i = 0; i < 2000; i++)
		one_edge(i / 2 % PAD_COUNT, !(i & 1));
	cpu = prog_cpu_ns();
	sw = prog_status("voluntary_ctxt_switches:");
	for (i = 0; i < n; i += burst) {
		for (j = i; j < i + burst; j++)
			kit_button(j / 2 % PAD_COUNT, !(j & 1));
		for (j = i; j < i + burst; j++)
			lost += !next_note(2000).type;
	}
	cpu = prog_cpu_ns() - cpu;
	sw = prog_status("voluntary_ctxt_switches:") - sw;
	printf("hits %ld\nlost %ld\ncpu_ns_per_hit %.1f\n", i, lost, (double)cpu / i);
	printf("sleeps_per_hit %.3f\n", (double)sw / i);
	prog_stop();
	kit_unplug();
	return lost != 0;
}

static int run_start(long n, char **argv)
{
	long long *t = malloc(n * sizeof *t);
	long i;

	kit_plug();
	for (i = 0; i < n; i++) {
		t[i] = prog_start(argv);
		prog_stop();
	}
	qsort(t, n, sizeof *t, cmp_ll);
	printf("starts %ld\nstart_p50_ns %lld\nstart_max_ns %lld\n", n, t[n / 2], t[n - 1]);
	kit_unplug();
	free(t);
	return 0;
}

/* Waits for a line of the program's stderr that starts with what; -1 on timeout. */
static long long wait_err_line(const char *what, int timeout_ms)
{
	static char buf[4096];
	static size_t len;
	struct pollfd p = { prog_err, POLLIN, 0 };
	long long t0 = now_ns(), left;
	char *nl;
	ssize_t n;

	for (;;) {
		while ((nl = memchr(buf, '\n', len))) {
			int hit = !strncmp(buf, what, strlen(what));

			len -= nl + 1 - buf;
			memmove(buf, nl + 1, len);
			if (hit)
				return now_ns() - t0;
		}
		left = timeout_ms - (now_ns() - t0) / 1000000;
		if (left <= 0 || poll(&p, 1, left) <= 0)
			return -1;
		n = read(prog_err, buf + len, sizeof buf - len);
		if (n <= 0)
			return -1;
		len += n;
	}
}

static int run_replug(long n, char **argv)
{
	int fds_first = 0, fds_max = 0, fds, unsub = 0, stuck = 0, note;
	long long t, worst = 0;
	long i, held = 0, failed = 0, allocs;

	kit_plug();
	prog_start(argv);
	prog_listen();
	memset(sounding, 0, sizeof sounding);
	allocs = prog_allocs();
	for (i = 0; i < n; i++) {
		int pad = i % PAD_COUNT;

		/* play a hit; every third cycle the pad stays down through the unplug */
		if (one_edge(pad, 1) < 0)
			failed++;
		if (i % 3 == 0)
			held++;
		else if (one_edge(pad, 0) < 0)
			failed++;
		if (i % 3 == 0) {
			/* The kernel releases held keys as the device goes; stopped, the
			 * program sees only the hang-up, and the note-off must be its own. */
			kill(prog_pid, SIGSTOP);
			waitpid(prog_pid, NULL, WUNTRACED);
			kit_unplug();
			kill(prog_pid, SIGCONT);
		} else {
			kit_unplug();
		}
		if (wait_err_line("Drum controller disconnected", 2000) < 0)
			failed++;
		sleep_ms(20 + (i * 37) % 200);
		kit_plug();
		t = wait_err_line("Drum controller reconnected", 3000);
		if (t < 0)
			failed++;
		if (t > worst)
			worst = t;
		/* the note-offs sent for a held pad, and anything else that came */
		drain_notes();
		fds = prog_fd_count();
		if (i == 0)
			fds_first = fds;
		if (fds > fds_max)
			fds_max = fds;
		unsub += !still_subscribed();
	}
	for (note = 0; note < 128; note++)
		stuck += sounding[note];
	printf("cycles %ld\nheld_at_unplug %ld\nfailed_steps %ld\n", n, held, failed);
	printf("reconnect_max_ns %lld\nnotes_left_on %d\n", worst, stuck);
	printf("fds_first %d\nfds_max %d\nunsubscribed_cycles %d\n", fds_first, fds_max, unsub);
	if (allocs >= 0)
		printf("allocs_after_start %ld\n", prog_allocs() - allocs);
	prog_stop();
	kit_unplug();
	return failed || stuck || unsub || fds_max > fds_first || worst > 1000000000LL;
}

/* A program that never sleeps, started as PROG_SCHED and PROG_RTTIME say (the
 * listener's policy must leave it the CPU): how long it ran and what ended it.
 * The bridge sleeps after every hit; this is what bounds one that would not. */
static int run_spin(void)
{
	long long t0 = now_ns();
	int status;
	pid_t pid;

	pid = fork();
	if (pid == 0) {
		sched_as_unit();
		for (;;)
			;
	}
	/* the limit, not this run, must end it: give up after 60 s */
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (now_ns() - t0 > 60000000000LL) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			printf("spin_ms -1\n");
			return 1;
		}
		sleep_ms(1);
	}
	printf("spin_ms %.1f\nspin_signal %d\n", (now_ns() - t0) / 1e6,
	       WIFSIGNALED(status) ? WTERMSIG(status) : 0);
	return !WIFSIGNALED(status);
}

int main(int argc, char **argv)
{
	const char *listener = getenv("LISTENER_SCHED");
	long n;

	if (argc < 4) {
		fputs("usage: guest_bench hits|burst|start|replug|spin N PROG [ARG...]\n", stderr);
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	die_hook = kill_prog;
	n = atol(argv[2]);
	/* The program gets its own scheduling in prog_sched, not the listener's. */
	if (listener) {
		char with_reset[64];

		snprintf(with_reset, sizeof with_reset, "%s:reset-on-fork", listener);
		set_sched(0, strstr(listener, "reset-on-fork") ? listener : with_reset);
	}
	if (!strcmp(argv[1], "spin"))
		return run_spin();
	seq_open_listener();
	if (!strcmp(argv[1], "hits"))
		return run_hits(n, argv + 3);
	if (!strcmp(argv[1], "burst"))
		return run_burst(n, argv + 3);
	if (!strcmp(argv[1], "start"))
		return run_start(n, argv + 3);
	if (!strcmp(argv[1], "replug"))
		return run_replug(n, argv + 3);
	fputs("guest_bench: unknown mode\n", stderr);
	return 2;
}
