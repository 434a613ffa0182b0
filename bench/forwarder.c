/* SPDX-License-Identifier: MIT */
/* forwarder: the least a drum-to-MIDI bridge can do, as a measuring stick.
 * Reads one joystick record, writes one sequencer event straight to
 * /dev/snd/seq: no alsa-lib, no buffering, no reconnect.  Never installed. */
#include <fcntl.h>
#include <linux/joystick.h>
#include <sound/asequencer.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kit_facts.h"

static const struct kit_facts kits[] = KITS;
static const unsigned char pad_notes[PAD_COUNT] = PAD_NOTES;

int main(int argc, char **argv)
{
	struct snd_seq_client_info client;
	struct snd_seq_port_info port;
	struct snd_seq_event ev;
	struct js_event js;
	int seq, fd = -1, me;
	unsigned i;

	seq = open("/dev/snd/seq", O_WRONLY);
	if (seq < 0 || ioctl(seq, SNDRV_SEQ_IOCTL_CLIENT_ID, &me) < 0) {
		fputs("Failed to open sequencer\n", stderr);
		return 1;
	}
	memset(&client, 0, sizeof client);
	client.client = me;
	client.type = USER_CLIENT;
	strcpy(client.name, "Forwarder");
	ioctl(seq, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &client); /* only a name */

	memset(&port, 0, sizeof port);
	port.addr.client = me;
	strcpy(port.name, "Forwarder");
	port.capability = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
	port.type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_APPLICATION;
	port.midi_channels = 16;
	if (ioctl(seq, SNDRV_SEQ_IOCTL_CREATE_PORT, &port) < 0) {
		fputs("Failed to create port\n", stderr);
		return 1;
	}
	printf("Opened \"Forwarder\" [%d:%d]\n", me, port.addr.port);
	fflush(stdout);

	if (argc > 1)
		fd = open(argv[1], O_RDONLY);
	for (i = 0; fd < 0 && i < KIT_COUNT; i++)
		fd = open(kits[i].link, O_RDONLY);
	if (fd < 0) {
		fputs("No drum controller found\n", stderr);
		return 1;
	}

	/* the fixed part of every event is set once */
	memset(&ev, 0, sizeof ev);
	ev.queue = SNDRV_SEQ_QUEUE_DIRECT;
	ev.source.client = me;
	ev.source.port = port.addr.port;
	ev.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
	ev.dest.port = 0;
	while (read(fd, &js, sizeof js) == sizeof js) {
		if ((js.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || js.number >= 5)
			continue;
		ev.type = js.value ? SNDRV_SEQ_EVENT_NOTEON : SNDRV_SEQ_EVENT_NOTEOFF;
		ev.data.note.channel = 0;
		ev.data.note.note = pad_notes[js.number];
		ev.data.note.velocity = js.value ? 127 : 0;
		write(seq, &ev, sizeof ev);
	}
	return 0;
}
