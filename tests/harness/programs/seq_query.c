/* SPDX-License-Identifier: MIT */
/*
 * qd-seq-query: answers questions about the sequencer's clients, from the
 * sequencer itself rather than from a tool's wording.
 *
 *   qd-seq-query ports PID    the ports of the clients that process owns (one
 *                             of its threads may have opened them), one a
 *                             line: "CLIENT:PORT r", "w", "rw" or "-", as
 *                             others may subscribe to read from it or write
 *                             to it, or neither
 *   qd-seq-query subs ADDR    the addresses connected to ADDR's output, one
 *                             a line: "CLIENT:PORT"
 *   qd-seq-query named NAME   the clients of exactly that name, one a line:
 *                             "CLIENT PID", the process that opened it
 *
 * Exit status 1 when the sequencer cannot be opened or ADDR is no port.
 */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The process a thread belongs to: the sequencer records the thread that
 * opened the client. */
static int process_of(int pid)
{
	char file[64], line[256];
	FILE *f;
	int tgid = pid;

	snprintf(file, sizeof file, "/proc/%d/status", pid);
	f = fopen(file, "r");
	if (!f)
		return pid;
	while (fgets(line, sizeof line, f))
		if (sscanf(line, "Tgid: %d", &tgid) == 1)
			break;
	fclose(f);
	return tgid;
}

static void print_ports(snd_seq_t *seq, int pid)
{
	snd_seq_client_info_t *client;
	snd_seq_port_info_t *port;

	snd_seq_client_info_alloca(&client);
	snd_seq_port_info_alloca(&port);
	snd_seq_client_info_set_client(client, -1);
	while (snd_seq_query_next_client(seq, client) >= 0) {
		int owner = snd_seq_client_info_get_pid(client);

		if (owner <= 0 || (owner != pid && process_of(owner) != pid))
			continue;
		snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
		snd_seq_port_info_set_port(port, -1);
		while (snd_seq_query_next_port(seq, port) >= 0) {
			unsigned int caps = snd_seq_port_info_get_capability(port);
			int r = (caps & (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)) ==
				(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
			int w = (caps & (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)) ==
				(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);

			printf("%d:%d %s%s%s\n", snd_seq_port_info_get_client(port),
			       snd_seq_port_info_get_port(port), r ? "r" : "", w ? "w" : "",
			       r || w ? "" : "-");
		}
	}
}

static void print_named(snd_seq_t *seq, const char *name)
{
	snd_seq_client_info_t *client;

	snd_seq_client_info_alloca(&client);
	snd_seq_client_info_set_client(client, -1);
	while (snd_seq_query_next_client(seq, client) >= 0)
		if (strcmp(snd_seq_client_info_get_name(client), name) == 0)
			printf("%d %d\n", snd_seq_client_info_get_client(client),
			       snd_seq_client_info_get_pid(client));
}

static int print_subscribers(snd_seq_t *seq, const char *text)
{
	snd_seq_addr_t addr;
	snd_seq_query_subscribe_t *subs;

	if (snd_seq_parse_address(seq, &addr, text) < 0) {
		fprintf(stderr, "qd-seq-query: no port %s\n", text);
		return 1;
	}
	snd_seq_query_subscribe_alloca(&subs);
	snd_seq_query_subscribe_set_root(subs, &addr);
	snd_seq_query_subscribe_set_type(subs, SND_SEQ_QUERY_SUBS_READ);
	snd_seq_query_subscribe_set_index(subs, 0);
	while (snd_seq_query_port_subscribers(seq, subs) >= 0) {
		const snd_seq_addr_t *to = snd_seq_query_subscribe_get_addr(subs);

		printf("%d:%d\n", to->client, to->port);
		snd_seq_query_subscribe_set_index(subs, snd_seq_query_subscribe_get_index(subs) + 1);
	}
	return 0;
}

int main(int argc, char **argv)
{
	snd_seq_t *seq;
	int status = 0;

	if (argc != 3 || (strcmp(argv[1], "ports") != 0 && strcmp(argv[1], "subs") != 0 &&
			  strcmp(argv[1], "named") != 0)) {
		fprintf(stderr, "usage: qd-seq-query ports PID | subs CLIENT:PORT | named NAME\n");
		return 2;
	}
	if (snd_seq_open(&seq, "hw", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
		fprintf(stderr, "qd-seq-query: cannot open the sequencer\n");
		return 1;
	}
	if (strcmp(argv[1], "ports") == 0)
		print_ports(seq, atoi(argv[2]));
	else if (strcmp(argv[1], "named") == 0)
		print_named(seq, argv[2]);
	else
		status = print_subscribers(seq, argv[2]);
	snd_seq_close(seq);
	return status;
}
