// SPDX-License-Identifier: MIT
// Sequencer output: the ALSA sequencer client, its one port, and the events sent on it.
#ifndef QUORVELLE_SEQ_OUTPUT_H
#define QUORVELLE_SEQ_OUTPUT_H

int open_sequencer();
void close_sequencer();

// Both return 0 when the sequencer took everything, or its negative errno
// when it refused it (a subscriber's input queue was full, say) and it was
// dropped.
int flush_events();
int hit_drum(int note, int on, int velocity);
void send_channel_setup();

// Writes one line to standard error, or gives it up if nobody makes room for it soon.
void say(const char *line);

#endif
