/* SPDX-License-Identifier: MIT */
/*
 * qd-seq-dump: subscribes to a sequencer port and prints every field of each
 * event it receives, one line per event, on standard output.
 *
 *   qd-seq-dump [-w SECONDS] [-i EVENTS] SOURCE
 *
 * SOURCE is an address or a client name as aconnect takes it; the source is
 * waited for up to SECONDS (default 10).  Once subscribed it says
 * "subscribed SOURCE_CLIENT:PORT to OUR_CLIENT:PORT" on standard error.
 * With -i, the kernel holds at most EVENTS events for us between reads, so a
 * subscriber that falls behind (stopped with SIGSTOP, say) soon has a full
 * queue and the sender's writes are refused.  An overrun says "qd-seq-dump:
 * input overrun" on standard error; the kernel has then emptied the queue.
 */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void print_event(const snd_seq_event_t *ev)
{
	const unsigned char *raw = (const unsigned char *)&ev->data;
	size_t i;

	printf("type=%u flags=0x%02x tag=%u queue=%u time=%u.%09u source=%u:%u dest=%u:%u",
	       ev->type, ev->flags, ev->tag, ev->queue,
	       ev->time.time.tv_sec, ev->time.time.tv_nsec,
	       ev->source.client, ev->source.port, ev->dest.client, ev->dest.port);
	switch (ev->type) {
	case SND_SEQ_EVENT_NOTE:
	case SND_SEQ_EVENT_NOTEON:
	case SND_SEQ_EVENT_NOTEOFF:
	case SND_SEQ_EVENT_KEYPRESS:
		printf(" channel=%u note=%u velocity=%u off_velocity=%u duration=%u\n",
		       ev->data.note.channel, ev->data.note.note, ev->data.note.velocity,
		       ev->data.note.off_velocity, ev->data.note.duration);
		break;
	case SND_SEQ_EVENT_CONTROLLER:
	case SND_SEQ_EVENT_PGMCHANGE:
	case SND_SEQ_EVENT_CHANPRESS:
	case SND_SEQ_EVENT_PITCHBEND:
	case SND_SEQ_EVENT_CONTROL14:
	case SND_SEQ_EVENT_NONREGPARAM:
	case SND_SEQ_EVENT_REGPARAM:
		printf(" channel=%u param=%u value=%d\n",
		       ev->data.control.channel, ev->data.control.param, ev->data.control.value);
		break;
	default:
		/* Anything else we do not expect: show its bytes as they are. */
		printf(" data=");
		for (i = 0; i < sizeof ev->data; i++)
			printf("%02x", raw[i]);
		printf("\n");
	}
}

static int usage(void)
{
	fprintf(stderr, "usage: qd-seq-dump [-w SECONDS] [-i EVENTS] SOURCE\n");
	return 2;
}

/* The kernel ignores a size out of its range without an error: read it back. */
static int set_input_pool(snd_seq_t *seq, int size)
{
	snd_seq_client_pool_t *info;

	snd_seq_client_pool_alloca(&info);
	if (snd_seq_set_client_pool_input(seq, size) < 0 ||
	    snd_seq_get_client_pool(seq, info) < 0 ||
	    snd_seq_client_pool_get_input_pool(info) != (size_t)size) {
		fprintf(stderr, "qd-seq-dump: cannot make the input pool %d events\n", size);
		return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	snd_seq_t *seq;
	snd_seq_addr_t src;
	snd_seq_event_t *ev;
	int wait_s = 10, pool = 0, opt, port, tries;

	while ((opt = getopt(argc, argv, "w:i:")) != -1) {
		switch (opt) {
		case 'w': wait_s = atoi(optarg); break;
		case 'i': pool = atoi(optarg); break;
		default: return usage();
		}
	}
	if (optind != argc - 1 || pool < 0)
		return usage();
	if (snd_seq_open(&seq, "hw", SND_SEQ_OPEN_INPUT, 0) < 0) {
		fprintf(stderr, "qd-seq-dump: cannot open the sequencer\n");
		return 1;
	}
	snd_seq_set_client_name(seq, "qd-seq-dump");
	if (pool && set_input_pool(seq, pool) < 0)
		return 1;
	port = snd_seq_create_simple_port(seq, "qd-seq-dump",
					  SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
					  SND_SEQ_PORT_TYPE_APPLICATION);
	if (port < 0) {
		fprintf(stderr, "qd-seq-dump: cannot create a port\n");
		return 1;
	}
	/* A client can have its name before it has its port: wait for both. */
	for (tries = 0; snd_seq_parse_address(seq, &src, argv[optind]) < 0 ||
			snd_seq_connect_from(seq, port, src.client, src.port) < 0;
	     tries++) {
		struct timespec ts = { 0, 10000000 };

		if (tries >= wait_s * 100) {
			fprintf(stderr, "qd-seq-dump: cannot subscribe to %s\n", argv[optind]);
			return 1;
		}
		nanosleep(&ts, NULL);
	}
	fprintf(stderr, "subscribed %d:%d to %d:%d\n", src.client, src.port,
		snd_seq_client_id(seq), port);
	setvbuf(stdout, NULL, _IOLBF, 0);
	for (;;) {
		int err = snd_seq_event_input(seq, &ev);

		if (err == -ENOSPC) {
			/* Lost events must show up as a failure, not as silence. */
			fprintf(stderr, "qd-seq-dump: input overrun\n");
			continue;
		}
		if (err < 0)
			return 1;
		print_event(ev);
	}
}
