/* SPDX-License-Identifier: MIT */
/* hit_sound: runs inside the VM.  Plays the kit's kick pad through the bridge
 * to a synth that plays on the loopback card, records the card's other side,
 * and times each hit from the kit's report to the first sample of its sound.
 *
 *   hit_sound HITS CAPTURE_PCM PLAYBACK_STATUS CAPTURE_STATUS PROG [ARG...]
 *
 * CAPTURE_PCM is the loopback's capture side (hw:Loopback,1,0) whose playback
 * side (Loopback,0,0) the synth plays to; PLAYBACK_STATUS and CAPTURE_STATUS
 * are the two sides' /proc/asound/cardN/pcmD?/subS/status files.  It plugs a
 * uinput kit, starts PROG (the bridge) as guest_bench does (PROG_SCHED,
 * PROG_RTTIME), subscribes its listener and prints "ready CLIENT:PORT", the
 * bridge's port; then waits for a line on stdin (the synth started, playing
 * and connected meanwhile), opens the capture and plays.  LISTENER_SCHED and
 * CAPTURE_SCHED ("POLICY:PRIORITY[:reset-on-fork]") schedule the kit and
 * listener thread and the recording thread.  Results are "key value" lines on stdout; the exit
 * status is 0 only when every hit had its note and exactly one onset.
 *
 * Times, all CLOCK_MONOTONIC in the guest:
 *   kit     just before the uinput write of the press
 *   note    the listener's read of the note-on returning
 *   onset   the first sample of the hit's sound on the card's frame clock
 * The card's frame clock: frame k of the capture passed at T0 + k / rate.
 * The loopback moves its position a step at a time (a period, on
 * bench/sound's card clock), so one reading of the position and its time
 * stamp is late by up to a step; the earliest reading, the least of
 * (time stamp - position / rate), is the one taken right at a step, and
 * gives T0.  A card that misses an interrupt falls a period behind for
 * good, so T0 is the least over the readings of the CLOCK_WINDOW after
 * frame k, not over the whole run.
 * The sound queued at the note: the card's time for the playback's appl_ptr,
 * through the loopback, where playback frame P is capture frame
 * P + capture hw_ptr - playback hw_ptr (read together), less the note's time. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guest_kit.h"
#include "kit_facts.h"

static const unsigned char pad_notes[PAD_COUNT] = PAD_NOTES;
static const struct kit_facts kits[] = KITS;

#define RATE 48000
#define CHANNELS 2
#define PAD 4             /* the kick: one loud, short sound */
#define WARM_UP 20        /* hits played first and matched, but not in the figures */
/* Onsets: a sample louder than the floor and than ONSET_RATIO times the
 * loudest of the preceding WINDOW_BLOCKS ms, so that the last hit's tail, its
 * reverb and chorus do not count.  A sound's own later peaks are held off. */
#define FLOOR 300
#define ONSET_RATIO 4
#define BLOCK 48          /* 1 ms */
#define WINDOW_BLOCKS 10
#define HOLD_FRAMES (RATE * 30 / 1000)
/* The next hit waits for quiet: QUIET_MS below QUIET, where the next onset
 * can only be found at the floor, not partway up its attack. */
#define QUIET (FLOOR / ONSET_RATIO)
#define QUIET_MS 10
#define CLOCK_WINDOW (RATE / 10) /* frames: several of the card clock's steps */

static pid_t prog_pid;
static int prog_out;
static snd_pcm_t *capture;
static const char *play_status_file, *capt_status_file;

/* Written by the recording thread, read after it is joined. */
struct onset {
	long long frame;
	int before; /* the loudest of the WINDOW_BLOCKS ms before it */
};
static struct onset *onset;
static long onsets, onset_room;
static long long t0_min = LLONG_MAX, t0_first = LLONG_MAX, t0_last = LLONG_MAX, t0_max = LLONG_MIN;
struct reading {
	long long pos, offset;
};
static struct reading *reading; /* every wake-up's, in order */
static long readings, reading_room;
static long long frames_read;
static int peak_max, overruns, wide;
static volatile long long last_loud, frames_done;
static long restarts;
static volatile int stop_recording, second_half, counting;
static int onset_pipe[2];

static void kill_prog(void)
{
	if (prog_pid > 0)
		kill(prog_pid, SIGKILL);
}

/* Stopped from outside, the bridge goes too. */
static void on_term(int sig)
{
	(void)sig;
	kill_prog();
	_exit(1);
}

static long long now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* The bridge as the headless unit starts it; returns once it announced its port. */
static void prog_start(char **argv, int *client, int *port)
{
	int out[2];

	if (pipe(out) < 0)
		die("pipe");
	prog_pid = fork();
	if (prog_pid == 0) {
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		sched_as_unit();
		execv(argv[0], argv);
		_exit(127);
	}
	close(out[1]);
	prog_out = out[0];
	read_announce(prog_out, client, port);
}

/* hw_ptr and appl_ptr of a /proc/asound status file; 0 unless running. */
static int pcm_pointers(const char *file, long long *hw, long long *appl, char *trigger)
{
	char buf[1024], *p;
	ssize_t n;
	int fd = open(file, O_RDONLY);

	if (fd < 0)
		return 0;
	n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	if (strncmp(buf, "state: RUNNING", 14))
		return 0;
	p = strstr(buf, "hw_ptr");
	if (!p || sscanf(p, "hw_ptr : %lld", hw) != 1)
		return 0;
	p = strstr(buf, "appl_ptr");
	if (!p || sscanf(p, "appl_ptr : %lld", appl) != 1)
		return 0;
	if (trigger) {
		p = strstr(buf, "trigger_time:");
		if (!p || sscanf(p, "trigger_time: %63s", trigger) != 1)
			return 0;
	}
	return 1;
}

static void open_capture(const char *name)
{
	snd_pcm_hw_params_t *hw;
	snd_pcm_sw_params_t *sw;
	snd_pcm_uframes_t period, buffer = RATE;
	snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
	unsigned rate = RATE;
	int err;

	snd_pcm_hw_params_alloca(&hw);
	snd_pcm_sw_params_alloca(&sw);
	if ((err = snd_pcm_open(&capture, name, SND_PCM_STREAM_CAPTURE, 0)) < 0)
		goto fail;
	/* Opened once the synth plays: the loopback holds this side to the
	 * other's format, rate, channels and period, whatever the synth got. */
	if ((err = snd_pcm_hw_params_any(capture, hw)) < 0)
		goto fail;
	if (snd_pcm_hw_params_test_format(capture, hw, format) < 0)
		format = SND_PCM_FORMAT_S32_LE;
	if ((err = snd_pcm_hw_params_set_access(capture, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
	    (err = snd_pcm_hw_params_set_format(capture, hw, format)) < 0 ||
	    (err = snd_pcm_hw_params_set_channels(capture, hw, CHANNELS)) < 0 ||
	    (err = snd_pcm_hw_params_set_rate(capture, hw, rate, 0)) < 0 ||
	    (err = snd_pcm_hw_params_set_buffer_size_near(capture, hw, &buffer)) < 0 ||
	    (err = snd_pcm_hw_params(capture, hw)) < 0)
		goto fail;
	snd_pcm_hw_params_get_period_size(hw, &period, NULL);
	wide = format == SND_PCM_FORMAT_S32_LE;
	/* Time stamps of the position, CLOCK_MONOTONIC, at every update. */
	if ((err = snd_pcm_sw_params_current(capture, sw)) < 0 ||
	    (err = snd_pcm_sw_params_set_tstamp_mode(capture, sw, SND_PCM_TSTAMP_ENABLE)) < 0 ||
	    (err = snd_pcm_sw_params_set_tstamp_type(capture, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0 ||
	    (err = snd_pcm_sw_params(capture, sw)) < 0)
		goto fail;
	if ((err = snd_pcm_start(capture)) < 0)
		goto fail;
	printf("capture_format %s\ncapture_period %lu\ncapture_buffer %lu\n", snd_pcm_format_name(format),
	       period, buffer);
	return;
fail:
	fprintf(stderr, "hit_sound: %s: %s\n", name, snd_strerror(err));
	exit(1);
}

/* The recording's tables double as they fill, from first rows; it cannot go
 * on without them.  Returns the table with room for row used. */
static void *room_for(void *table, long used, long *room, long first, size_t size)
{
	if (used < *room)
		return table;
	*room = *room ? 2 * *room : first;
	table = realloc(table, *room * size);
	if (!table)
		die("realloc");
	return table;
}

static void note_onset(long long frame, int before)
{
	onset = room_for(onset, onsets, &onset_room, 4096, sizeof *onset);
	onset[onsets++] = (struct onset){ frame, before };
	if (write(onset_pipe[1], "", 1) < 0 && errno != EAGAIN)
		die("onset pipe");
}

static void note_reading(long long pos, long long offset)
{
	reading = room_for(reading, readings, &reading_room, 65536, sizeof *reading);
	reading[readings++] = (struct reading){ pos, offset };
}

/* When frame k passed at the card: T0 from the readings just after it. */
static long long frame_time(long long k)
{
	long lo = 0, hi = readings, i;
	long long t0 = LLONG_MAX;

	while (lo < hi) {
		long mid = lo + (hi - lo) / 2;

		if (reading[mid].pos < k)
			lo = mid + 1;
		else
			hi = mid;
	}
	for (i = lo; i < readings && reading[i].pos <= k + CLOCK_WINDOW; i++)
		if (reading[i].offset < t0)
			t0 = reading[i].offset;
	if (t0 == LLONG_MAX)
		t0 = t0_min;
	return t0 + k * 1000000000LL / RATE;
}

static void *record(void *arg)
{
	static int buf[4096 * CHANNELS];
	int block_max[WINDOW_BLOCKS] = { 0 }, cur = 0, in_block = 0, window_max = 0;
	long long hold_until = 0;
	snd_pcm_status_t *st;
	const char *sched = getenv("CAPTURE_SCHED");
	char trigger[64], last_trigger[64] = "";
	long long hw, appl;

	(void)arg;
	if (sched)
		set_sched(0, sched);
	snd_pcm_status_alloca(&st);
	while (!stop_recording) {
		snd_pcm_sframes_t n, avail;
		snd_htimestamp_t ts;
		long long pos, offset;
		int i, j;

		if (snd_pcm_wait(capture, 1000) < 0 || snd_pcm_status(capture, st) < 0) {
			overruns++;
			break;
		}
		if (snd_pcm_status_get_state(st) != SND_PCM_STATE_RUNNING) {
			overruns++;
			break;
		}
		avail = snd_pcm_status_get_avail(st);
		snd_pcm_status_get_htstamp(st, &ts);
		pos = frames_read + avail;
		offset = ts.tv_sec * 1000000000LL + ts.tv_nsec - pos * 1000000000LL / RATE;
		note_reading(pos, offset);
		if (offset < t0_min)
			t0_min = offset;
		if (offset > t0_max)
			t0_max = offset;
		/* the earliest reading of each half of the run: the frame clock
		 * must keep CLOCK_MONOTONIC's pace, or T0 would not hold throughout */
		if (second_half) {
			if (offset < t0_last)
				t0_last = offset;
		} else if (offset < t0_first) {
			t0_first = offset;
		}
		/* An underrun stops the synth's playback, which starts it again:
		 * its trigger time changes.  Looked at every wake-up, a step
		 * apart, while the hits are played. */
		if (counting && pcm_pointers(play_status_file, &hw, &appl, trigger)) {
			if (last_trigger[0] && strcmp(trigger, last_trigger))
				restarts++;
			strcpy(last_trigger, trigger);
		}
		while (avail > 0) {
			n = snd_pcm_readi(capture, buf, avail < 4096 ? avail : 4096);
			if (n < 0) {
				overruns++;
				stop_recording = 1;
				break;
			}
			for (i = 0; i < n; i++) {
				int a = 0, limit;

				for (j = 0; j < CHANNELS; j++) {
					/* levels on the 16-bit scale */
					int s = wide ? abs(buf[i * CHANNELS + j] / 65536)
						     : abs(((short *)buf)[i * CHANNELS + j]);
					if (s > a)
						a = s;
				}
				if (a > peak_max)
					peak_max = a;
				if (a > QUIET)
					last_loud = frames_read + i;
				/* the whole blocks before this one: an attack rises over
				 * a few samples, never much above the one before */
				limit = ONSET_RATIO * window_max;
				if (limit < FLOOR)
					limit = FLOOR;
				if (a > limit && frames_read + i >= hold_until) {
					note_onset(frames_read + i, window_max);
					hold_until = frames_read + i + HOLD_FRAMES;
				}
				if (a > cur)
					cur = a;
				if (++in_block == BLOCK) {
					memmove(block_max, block_max + 1, (WINDOW_BLOCKS - 1) * sizeof *block_max);
					block_max[WINDOW_BLOCKS - 1] = cur;
					window_max = 0;
					for (j = 0; j < WINDOW_BLOCKS; j++)
						if (block_max[j] > window_max)
							window_max = block_max[j];
					cur = 0;
					in_block = 0;
				}
			}
			frames_read += n;
			frames_done = frames_read;
			avail -= n;
		}
	}
	return NULL;
}

/* The next note-on or note-off of the kick, or NULL after timeout_ms. */
static snd_seq_event_t *next_note(snd_seq_t *seq, int timeout_ms)
{
	struct pollfd p;
	snd_seq_event_t *ev;

	snd_seq_poll_descriptors(seq, &p, 1, POLLIN);
	for (;;) {
		if (snd_seq_event_input_pending(seq, 1) > 0 && snd_seq_event_input(seq, &ev) >= 0) {
			if ((ev->type == SND_SEQ_EVENT_NOTEON || ev->type == SND_SEQ_EVENT_NOTEOFF) &&
			    ev->data.note.note == pad_notes[PAD])
				return ev;
			continue;
		}
		if (poll(&p, 1, timeout_ms) <= 0)
			return NULL;
	}
}

/* The note must be the one asked for: a note-on with velocity for a press. */
static int wait_note(snd_seq_t *seq, int down)
{
	snd_seq_event_t *ev = next_note(seq, 2000);

	return ev && (ev->type == SND_SEQ_EVENT_NOTEON && ev->data.note.velocity > 0) == down;
}

static int cmp_ll(const void *a, const void *b)
{
	long long x = *(const long long *)a, y = *(const long long *)b;

	return (x > y) - (x < y);
}

/* p50, p99 and max of n values, which it sorts. */
static void quantiles(const char *name, long long *v, long n)
{
	if (n == 0)
		return;
	qsort(v, n, sizeof *v, cmp_ll);
	printf("%s_min_ns %lld\n%s_p50_ns %lld\n%s_p99_ns %lld\n%s_max_ns %lld\n", name, v[0], name, v[n / 2],
	       name, v[n * 99 / 100], name, v[n - 1]);
}

/* Random gaps between hits, so that no hit keeps one phase of the synth's
 * periods or of the card's steps; the same every run. */
static unsigned long next_random(void)
{
	static unsigned long long x = 88172645463325252ULL;

	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	return x >> 11;
}

int main(int argc, char **argv)
{
	const char *listener = getenv("LISTENER_SCHED");
	long hits, all, i, h, lost = 0, unmatched = 0, extra = 0, matched = 0, no_queue = 0, n, nq;
	long long *t_kit, *t_note, *q_at, *chw_at, *total, *bridge, *queued, *block, *levels;
	long *first_onset, quiet_waits = 0, behind = 0, silent = 0;
	char node[300], line[16];
	int client, port, kit;
	snd_seq_t *seq;
	pthread_t recorder;

	if (argc < 6) {
		fputs("usage: hit_sound HITS CAPTURE_PCM PLAYBACK_STATUS CAPTURE_STATUS PROG [ARG...]\n", stderr);
		return 2;
	}
	hits = atol(argv[1]);
	all = hits + WARM_UP;
	play_status_file = argv[3];
	capt_status_file = argv[4];
	die_hook = kill_prog;
	signal(SIGTERM, on_term);
	setvbuf(stdout, NULL, _IOLBF, 0);
	t_kit = calloc(all, sizeof *t_kit);
	t_note = calloc(all, sizeof *t_note);
	q_at = calloc(all, sizeof *q_at);
	first_onset = calloc(all, sizeof *first_onset);
	total = calloc(all, sizeof *total);
	bridge = calloc(all, sizeof *bridge);
	queued = calloc(all, sizeof *queued);
	block = calloc(all, sizeof *block);
	chw_at = calloc(all, sizeof *chw_at);
	levels = calloc(all, sizeof *levels);
	if (!t_kit || !t_note || !q_at || !first_onset || !total || !bridge || !queued || !block || !chw_at || !levels)
		die("calloc");
	if (pipe2(onset_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
		die("pipe");

	kit = uinput_kit_create(kits[0].name, PAD_COUNT, 0, node, sizeof node);
	link_node(node, kits[0].link);
	prog_start(argv + 5, &client, &port);
	if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0 ||
	    snd_seq_set_client_name(seq, "hit listener") < 0 ||
	    snd_seq_create_simple_port(seq, "hit listener", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
				       SND_SEQ_PORT_TYPE_APPLICATION) < 0 ||
	    snd_seq_connect_from(seq, 0, client, port) < 0)
		die("sequencer listener");
	if (listener)
		set_sched(0, listener);
	printf("ready %d:%d\n", client, port);
	/* the synth starts and is connected meanwhile */
	if (!fgets(line, sizeof line, stdin))
		die("no go");
	open_capture(argv[2]);
	if (pthread_create(&recorder, NULL, record, NULL))
		die("pthread_create");
	while (next_note(seq, 200))
		;
	counting = 1;

	for (i = 0; i < all; i++) {
		long long chw, chw2, phw, pappl, cappl;
		struct pollfd p = { onset_pipe[0], POLLIN, 0 };
		char c;

		if (i == all / 2)
			second_half = 1;
		t_kit[i] = now_ns();
		uinput_kit_send(kit, EV_KEY, BTN_TRIGGER + PAD, 1);
		if (!wait_note(seq, 1)) {
			lost++;
			t_note[i] = -1;
		} else {
			t_note[i] = now_ns();
		}
		/* capture, playback, capture: the two sides' positions from one
		 * step, as the loopback moves them together */
		for (n = 0; n < 5; n++) {
			if (pcm_pointers(capt_status_file, &chw, &cappl, NULL) &&
			    pcm_pointers(play_status_file, &phw, &pappl, NULL) &&
			    pcm_pointers(capt_status_file, &chw2, &cappl, NULL) &&
			    chw == chw2)
				break;
		}
		if (n < 5 && t_note[i] > 0) {
			q_at[i] = chw + pappl - phw;
			chw_at[i] = chw;
		} else {
			q_at[i] = -1;
			no_queue++;
		}
		/* the next hit only once this one's sound began and died away
		 * (or seconds passed), then after a random while */
		if (poll(&p, 1, 1000) > 0)
			silent = 0;
		else if (++silent == 10)
			break; /* the synth stopped playing: no figures to be had */
		while (read(onset_pipe[0], &c, 1) == 1)
			;
		sleep_ms(5);
		uinput_kit_send(kit, EV_KEY, BTN_TRIGGER + PAD, 0);
		if (!wait_note(seq, 0))
			lost++;
		for (n = 0; n < 1500 && frames_done - last_loud < RATE * QUIET_MS / 1000; n++)
			sleep_ms(2);
		quiet_waits += n;
		sleep_ms(next_random() % 31);
	}
	if (silent == 10) {
		printf("silent_after %ld\n", i);
		all = i + 1;
	}
	sleep_ms(300);
	counting = 0;
	stop_recording = 1;
	pthread_join(recorder, NULL);
	kill(prog_pid, SIGTERM);
	waitpid(prog_pid, NULL, 0);

	/* Each onset belongs to the last hit before it; a hit must have exactly one. */
	for (i = 0; i < all; i++)
		first_onset[i] = -1;
	for (i = 0, h = -1; i < onsets; i++) {
		long long t = frame_time(onset[i].frame);

		while (h + 1 < all && t_kit[h + 1] <= t)
			h++;
		if (h < 0 || first_onset[h] >= 0)
			extra++;
		else
			first_onset[h] = i;
	}
	for (i = 0, n = 0, nq = 0; i < all; i++) {
		long long t;

		if (first_onset[i] < 0) {
			unmatched++;
			continue;
		}
		if (i < WARM_UP || t_note[i] < 0)
			continue;
		t = frame_time(onset[first_onset[i]].frame);
		total[n] = t - t_kit[i];
		bridge[n] = t_note[i] - t_kit[i];
		n++;
		/* dmix keeps its queue in the synth's process: the card's
		 * appl_ptr trails its hw_ptr, and the queue cannot be read */
		if (q_at[i] < 0 || q_at[i] < chw_at[i])
			continue;
		queued[nq] = frame_time(q_at[i]) - t_note[i];
		block[nq] = total[n - 1] - bridge[n - 1] - queued[nq];
		/* The loopback takes in what was written up to its next
		 * step; a card that plays continuously would already have played
		 * past the end of the queue, and underrun, where it is behind the
		 * frame clock. */
		behind += queued[nq] < 0;
		nq++;
	}
	matched = n;
	/* How loud the last hit's tail still was at each onset: far below the
	 * floor, the onset is the sound's first sample, not a later one that
	 * only rose above a tail. */
	for (i = 0, h = 0; i < all; i++)
		if (first_onset[i] >= 0)
			levels[h++] = onset[first_onset[i]].before;
	if (h) {
		qsort(levels, h, sizeof *levels, cmp_ll);
		printf("tail_before_onset_p50 %lld\ntail_before_onset_max %lld\n", levels[h / 2], levels[h - 1]);
	}
	printf("hits %ld\nwarm_up %d\nmatched %ld\nunmatched %ld\nextra %ld\nlost_notes %ld\n", hits, WARM_UP,
	       matched, unmatched, extra, lost);
	printf("no_queue_reading %ld\nplayback_restarts %ld\noverruns %d\n", no_queue, restarts, overruns);
	printf("queue_behind_clock %ld\nqueue_readable %ld\n", behind, nq);
	printf("clock_readings %ld\nclock_spread_ns %lld\nclock_drift_ns %lld\n", readings, t0_max - t0_min,
	       t0_last - t0_first);
	printf("frames %lld\npeak %d\nquiet_wait_ms_mean %ld\n", frames_read, peak_max, quiet_waits * 2 / all);
	quantiles("total", total, n);
	quantiles("bridge", bridge, n);
	quantiles("queued", queued, nq);
	quantiles("block", block, nq);
	return lost || unmatched || extra || overruns || no_queue || matched != hits;
}
