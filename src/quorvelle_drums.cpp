// SPDX-License-Identifier: MIT
// quorvelle-drums: plays a USB drum game controller's pads as MIDI notes
// on an ALSA sequencer port.
#include "seq_output.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// The controllers we know, in the order we try them.
static const char *const device_paths[] = {
    "/dev/input/by-id/usb-Licensed_by_Nintendo_of_America_Harmonix_Drum_Controller_for_Nintendo_Wii-joystick",
    "/dev/input/by-id/usb-Mad_Catz__Inc._Mad_Catz_Portable_Drum_Kit_0B99765A-joystick",
};

static int orange_note = 36;
static int red_note = 40;
static int yellow_note = 45;
static int blue_note = 46;
static int green_note = 49;

// Pads by joystick button number.
static const int pad_count = 5;
static const int *const pad_notes[pad_count] = {
    &blue_note, &green_note, &red_note, &yellow_note, &orange_note
};
static bool pad_held[pad_count];

static const int hit_velocity = 127;

// How long to wait between looks for a controller that went away.
static const struct timespec retry_interval = { 0, 500000000 };

// SIGINT, SIGTERM and SIGHUP end the bridge.  While it is blocked (reading the
// controller or waiting for one) the handler jumps straight out to the clean
// stop in main; anywhere else it only leaves a note, which the loop reads just
// before it blocks again.  Either way a stop never waits for the next hit, and
// the hot path pays two stores and a load, not a system call.
static const int stop_signals[] = { SIGINT, SIGTERM, SIGHUP };
static sigjmp_buf stop_point;
static volatile sig_atomic_t stop_requested;
static volatile sig_atomic_t may_jump;

static void on_stop_signal(int)
{
    stop_requested = 1;
    if (may_jump) {
        may_jump = 0;
        siglongjmp(stop_point, 1);
    }
}

// Brackets a blocking call that a stop signal may cut short.
static void begin_wait()
{
    may_jump = 1;
    if (stop_requested) {
        may_jump = 0;
        siglongjmp(stop_point, 1);
    }
}

static void end_wait()
{
    may_jump = 0;
}

static void catch_stop_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    // One stop at a time: a second signal waits until the first has jumped.
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals)
        sigaddset(&sa.sa_mask, sig);
    for (int sig : stop_signals)
        sigaction(sig, &sa, nullptr);
    // A message nobody reads any more is lost; the bridge plays on.
    signal(SIGPIPE, SIG_IGN);
}

// Started with standard streams closed, the sequencer or the controller would
// take their numbers and our messages would be written into the device.
static void fill_standard_fds()
{
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO)
        ;
    if (fd > STDERR_FILENO)
        close(fd);
}

// Returns the first known controller that opens.  Unless quiet, says why none did:
// a link that is there but cannot be opened matters more than one that is missing.
static int open_controller(bool quiet)
{
    const char *failed_path = nullptr;
    int failed_errno = 0;

    for (const char *path : device_paths) {
        int fd = open(path, O_RDONLY);
        if (fd >= 0)
            return fd;
        if (errno != ENOENT && !failed_path) {
            failed_path = path;
            failed_errno = errno;
        }
    }
    if (quiet)
        return -1;
    if (failed_path)
        fprintf(stderr, "Cannot open %s: %s\n", failed_path, strerror(failed_errno));
    else
        fputs("No drum controller found\n", stderr);
    return -1;
}

static void handle_record(const struct js_event &js)
{
    // Initial-state button records count like live ones: they tell the synth where the pads are.
    if ((js.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || js.number >= pad_count)
        return;
    pad_held[js.number] = js.value != 0;
    hit_drum(*pad_notes[js.number], js.value, hit_velocity);
}

// A pad held when the controller vanished, or when we are stopped, would otherwise sound for ever.
static void release_held_pads()
{
    for (int pad = 0; pad < pad_count; pad++) {
        if (pad_held[pad]) {
            pad_held[pad] = false;
            hit_drum(*pad_notes[pad], 0, 0);
        }
    }
}

// The controller is gone: silence it, then wait, without spinning, until one is back.
// Waiting before every look keeps the pace even for a device that opens and then
// fails at once.  The sequencer client and port stay as they are, so subscriptions
// survive a replug.
static int reconnect_controller(int fd)
{
    release_held_pads();
    close(fd);
    fputs("Drum controller disconnected\n", stderr);
    do {
        begin_wait();
        nanosleep(&retry_interval, nullptr);
        end_wait();
    } while ((fd = open_controller(true)) < 0);
    fputs("Drum controller reconnected\n", stderr);
    return fd;
}

static void play(int fd)
{
    struct js_event js;
    for (;;) {
        begin_wait();
        ssize_t n = read(fd, &js, sizeof js);
        end_wait();
        if (n == sizeof js)
            handle_record(js);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n <= 0)
            fd = reconnect_controller(fd);
        // Anything shorter is not a whole record and is not handled.
    }
}

int main()
{
    fill_standard_fds();
    catch_stop_signals();

    if (!open_sequencer())
        return 1;

    int fd = open_controller(false);
    if (fd < 0) {
        close_sequencer();
        return 1;
    }

    send_channel_setup();
    flush_events();

    // A stop signal comes back here, from wherever play() was waiting.
    if (sigsetjmp(stop_point, 1) == 0)
        play(fd);

    release_held_pads();
    close_sequencer();
    return 0;
}
