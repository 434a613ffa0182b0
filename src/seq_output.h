// Sequencer output: the ALSA sequencer client, its one port, and the events sent on it.
#ifndef QUORVELLE_SEQ_OUTPUT_H
#define QUORVELLE_SEQ_OUTPUT_H

#include <alsa/asoundlib.h>

extern snd_seq_t *seq_handle;
extern int my_client;
extern int my_port;
extern const char *my_name;

int open_sequencer();
void close_sequencer();

void flush_events();
void send_event();
void hit_drum(int note, int on, int velocity);
void send_channel_setup();

#endif
