// SPDX-License-Identifier: MIT
// Sequencer output: one client, one readable port, every event sent at once.
#include "seq_output.h"
#include "bridge_port.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static snd_seq_t *seq_handle = nullptr;
static int my_client;
static int my_port;
static const char *my_name = "Quorvelle Drums";

// Every event goes to all subscribers of our port, on the first MIDI channel.
static const int seq_client = SND_SEQ_ADDRESS_SUBSCRIBERS;
static const int seq_port = 0;
static const int chan_no = 0;

static const unsigned int port_type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

// How long a line waits for room on standard error before it is given up.
static const int say_wait_ms = 100;

// The one event record, composed anew for every event.
static snd_seq_event_t ev;

// Our failure lines say all there is to say; the library's own would only add noise.
static void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...)
{
}

// A reader that has stopped reading (a full pipe, a terminal held with
// Ctrl-S) loses the line rather than holding us up, at a stop above all.
// Waiting in poll() rather than in write() lets any signal cut the wait
// short, and leaves the descriptor, which we share with whoever started us,
// as it is.
void say(const char *line)
{
    struct pollfd out = { STDERR_FILENO, POLLOUT, 0 };
    if (poll(&out, 1, say_wait_ms) <= 0)
        return;
    // A line that does not get through is lost: there is nobody else to tell.
    ssize_t written = write(STDERR_FILENO, line, strlen(line));
    (void)written;
}

int open_sequencer()
{
    snd_lib_error_set_handler(quiet_alsa_errors);
    if (snd_seq_open(&seq_handle, "hw", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
        say("Failed to open sequencer\n");
        return 0;
    }
    my_client = snd_seq_client_id(seq_handle);
    // Left with the kernel's interim name, we could not be found by name.
    if (snd_seq_set_client_name(seq_handle, my_name) < 0) {
        say("Failed to set client name\n");
        close_sequencer();
        return 0;
    }
    my_port = snd_seq_create_simple_port(seq_handle, my_name, bridge_port_caps, port_type);
    if (my_port < 0) {
        say("Failed to create port\n");
        close_sequencer();
        return 0;
    }
    printf("Opened \"%s\" [%d:%d]\n", my_name, my_client, my_port);
    // Scripts and service managers read the address from a pipe while we run for hours.
    fflush(stdout);
    return 1;
}

void close_sequencer()
{
    if (seq_handle) {
        snd_seq_close(seq_handle);
        seq_handle = nullptr;
    }
}

int flush_events()
{
    // An event the sequencer refused must not linger in the buffer and go out
    // again, late, ahead of every later one: it is dropped, and the caller
    // decides whether it is worth sending again.
    int err = snd_seq_drain_output(seq_handle);
    if (err < 0) {
        snd_seq_drop_output_buffer(seq_handle);
        return err;
    }
    return 0;
}

static int send_event()
{
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_source(&ev, my_port);
    snd_seq_ev_set_dest(&ev, seq_client, seq_port);
    snd_seq_event_output(seq_handle, &ev);
    return flush_events();
}

int hit_drum(int note, int on, int velocity)
{
    if (on)
        snd_seq_ev_set_noteon(&ev, chan_no, note, velocity);
    else
        snd_seq_ev_set_noteoff(&ev, chan_no, note, 0);
    return send_event();
}

// Bank 0, program 0 and pitch bend centred, so the synth starts from a known
// state.  One that a busy synth refuses is lost, like a refused note-on: no
// note sounds yet, so nothing is owed, and it is no reason to stop.
void send_channel_setup()
{
    snd_seq_ev_set_controller(&ev, chan_no, 0, 0);
    send_event();
    snd_seq_ev_set_pgmchange(&ev, chan_no, 0);
    send_event();
    snd_seq_ev_set_pitchbend(&ev, chan_no, 0);
    send_event();
}
