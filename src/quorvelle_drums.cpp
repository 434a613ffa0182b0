// SPDX-License-Identifier: MIT
// quorvelle-drums: plays a USB drum game controller's pads as MIDI notes
// on an ALSA sequencer port.
#include "kits.h"
#include "seq_output.h"

#include <atomic>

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
    KIT_DEVICE_PATHS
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

// A note-off the sequencer refused (a subscriber fell behind and its queue was
// full) would leave that synth's note sounding for ever: it is owed, and goes
// out again ahead of the next event until the sequencer takes it.  A second
// note-off is harmless; a lost one is not.
static bool release_owed[pad_count];
static int releases_owed;

static const int hit_velocity = 127;

// joydev queues at most this many records; one read takes all that wait, so the
// burst of initial-state records after an open or an overflow comes in one call.
static const int joydev_queue_len = 64;

// How long to wait between looks for a controller that went away.
static const struct timespec retry_interval = { 0, 500000000 };

// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the bridge.  While it is blocked
// (reading the controller or waiting for one) the handler jumps straight out
// to the clean stop in main; anywhere else it only leaves a note, which the
// loop reads just before it blocks again.  Either way a stop never waits for
// the next hit, and the hot path pays two stores and a load, not a system call.
static const int stop_signals[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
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

// Brackets a blocking call that a stop signal may cut short.  The fences keep
// the pad state a jump relies on from moving into the window where it can
// land: every store made before the wait is done before it opens, and none
// made after it is begun before it has closed.
static void begin_wait()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    may_jump = 1;
    if (stop_requested) {
        may_jump = 0;
        siglongjmp(stop_point, 1);
    }
}

static void end_wait()
{
    may_jump = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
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

static void release_pad(int pad)
{
    pad_held[pad] = false;
    bool owed = !hit_drum(*pad_notes[pad], 0, 0);
    if (owed != release_owed[pad]) {
        release_owed[pad] = owed;
        releases_owed += owed ? 1 : -1;
    }
}

static void send_owed_releases()
{
    for (int pad = 0; pad < pad_count; pad++) {
        if (release_owed[pad])
            release_pad(pad);
    }
}

static void press_pad(int pad)
{
    pad_held[pad] = true;
    // Its next release brings a note-off of its own; an owed one sent after
    // this note-on would cut it short for everyone else.
    if (release_owed[pad]) {
        release_owed[pad] = false;
        releases_owed--;
    }
    hit_drum(*pad_notes[pad], 1, hit_velocity);
}

static void handle_record(const struct js_event &js)
{
    // Initial-state button records count like live ones: they tell the synth where the pads are.
    if ((js.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || js.number >= pad_count)
        return;
    if (releases_owed)
        send_owed_releases();
    if (js.value)
        press_pad(js.number);
    else
        release_pad(js.number);
}

// A pad held when the controller vanished, or when we are stopped, would otherwise sound for ever.
static void release_held_pads()
{
    if (releases_owed)
        send_owed_releases();
    for (int pad = 0; pad < pad_count; pad++) {
        if (pad_held[pad])
            release_pad(pad);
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
    struct js_event batch[joydev_queue_len];
    for (;;) {
        begin_wait();
        ssize_t n = read(fd, batch, sizeof batch);
        end_wait();
        if (n > 0) {
            // A piece of a record at the end is not a record and is not handled.
            for (size_t i = 0; i < size_t(n) / sizeof *batch; i++)
                handle_record(batch[i]);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            fd = reconnect_controller(fd);
        }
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
