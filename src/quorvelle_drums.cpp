// SPDX-License-Identifier: MIT
// quorvelle-drums: plays a USB drum game controller's pads as MIDI notes
// on an ALSA sequencer port.
#include "kits.h"
#include "seq_output.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <poll.h>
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
// Pads whose note-on has gone out: only they can be sounding anywhere.
static bool pad_played[pad_count];

// A note-off the sequencer refused because a subscriber fell behind and its
// queue was full would leave that synth's note sounding for ever.  Worse, the
// kernel empties such a subscriber's whole queue when it next reads, and with
// it the note-offs it had taken from us.  So after such a refusal every played
// pad that is up owes its note-off, and owed note-offs go out again, paced,
// whether or not anyone plays, until the sequencer takes them.  A second
// note-off is harmless; a lost one is not.
static bool release_owed[pad_count];
static int releases_owed;
static struct timespec patience_ends;
static struct timespec next_retry;

// Ten tries a second at most; a synth that has taken none for a while is tried
// once a second, so that it costs the others, who do read, next to nothing.
static const int retry_ms = 100;
static const int patience_ms = 3000;
static const int backoff_ms = 1000;
// How long a stop keeps trying before it names the notes left sounding.
static const int stop_grace_ms = 1000;

static const int hit_velocity = 127;

// joydev queues at most this many records; one read takes all that wait, so the
// burst of initial-state records after an open or an overflow comes in one call.
static const int joydev_queue_len = 64;

// How long to wait between looks for a controller that went away.
static const int look_ms = 500;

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

// A stop signal that whoever started us had ignored stays ignored: under
// nohup, or as a script's background job, it was not meant for us.  One that
// it had blocked is unblocked: the mask is inherited, and left as it was, the
// signal would wait for ever and the stop would never come.
static void catch_stop_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    // One stop at a time: a second signal waits until the first has jumped.
    sigemptyset(&sa.sa_mask);
    for (int sig : stop_signals)
        sigaddset(&sa.sa_mask, sig);
    sigset_t caught;
    sigemptyset(&caught);
    for (int sig : stop_signals) {
        struct sigaction inherited;
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN &&
            sigaction(sig, &sa, nullptr) == 0)
            sigaddset(&caught, sig);
    }
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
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
    if (failed_path) {
        char line[512];
        snprintf(line, sizeof line, "Cannot open %s: %s\n", failed_path, strerror(failed_errno));
        say(line);
    } else {
        say("No drum controller found\n");
    }
    return -1;
}

// The monotonic clock is read only while note-offs are owed; through the vDSO
// that is no system call.
static struct timespec ms_from_now(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Milliseconds until t, rounded up; 0 once it has come.
static int ms_until(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (t.tv_sec - now.tv_sec) * 1000000000LL + (t.tv_nsec - now.tv_nsec);
    return ns > 0 ? int((ns + 999999) / 1000000) : 0;
}

// The subscriber that refused loses its whole queue.
static void owe_releases()
{
    if (!releases_owed) {
        patience_ends = ms_from_now(patience_ms);
        next_retry = ms_from_now(retry_ms);
    }
    for (int pad = 0; pad < pad_count; pad++) {
        if (pad_played[pad] && !pad_held[pad] && !release_owed[pad]) {
            release_owed[pad] = true;
            releases_owed++;
        }
    }
}

// A full queue: the sequencer answers EAGAIN, or ENOMEM when it has no room
// for the event at all.
static bool queue_full(int err)
{
    return err == -EAGAIN || err == -ENOMEM;
}

// Any other refusal comes from a subscriber that can never take our events
// (one that reads none, or filters notes out: ENOENT), or from the sequencer
// itself.  It is said once for each cause, not for each event, so that such
// a subscriber cannot fill the journal.
static void tell_refusal(int err)
{
    static bool told[256];
    int cause = -err < 256 ? -err : 255;
    if (told[cause])
        return;
    told[cause] = true;
    if (err == -ENOENT) {
        say("A subscriber takes no notes: it reads no events, or filters notes out\n");
        return;
    }
    char line[256];
    snprintf(line, sizeof line, "The sequencer refused a note: %s\n", strerror(-err));
    say(line);
}

// After a refused write.  The kernel answers only the first refusing
// subscriber's error, and still delivers to those after it, so another error
// may hide a full queue behind it.  None is owed for it alone, or a subscriber
// that takes nothing would have note-offs owed for ever; but while some are
// owed for a full queue, it may hide that that queue is full still, and owes
// too.  A full queue hidden from the start is beyond our reach.
static void refused(int err)
{
    if (!queue_full(err))
        tell_refusal(err);
    if (queue_full(err) || releases_owed)
        owe_releases();
}

// Sends one owed note-off again.  One at a time, because a subscriber whose
// queue is shorter than our owed note-offs would overflow on them all at once
// and lose them again.  One that is taken means the subscriber reads again,
// so the next comes at the quick pace.
static void retry_release()
{
    int pad = 0;
    while (!release_owed[pad])
        pad++;
    int err = hit_drum(*pad_notes[pad], 0, 0);
    if (!err) {
        release_owed[pad] = false;
        releases_owed--;
        patience_ends = ms_from_now(patience_ms);
    } else {
        refused(err);
    }
    if (releases_owed)
        next_retry = ms_from_now(ms_until(patience_ends) ? retry_ms : backoff_ms);
}

static void release_pad(int pad)
{
    pad_held[pad] = false;
    int err = hit_drum(*pad_notes[pad], 0, 0);
    if (err)
        refused(err);
}

static void press_pad(int pad)
{
    pad_held[pad] = true;
    pad_played[pad] = true;
    // Its next release brings a note-off of its own; an owed one sent after
    // this note-on would cut it short for everyone else.
    if (release_owed[pad]) {
        release_owed[pad] = false;
        releases_owed--;
    }
    int err = hit_drum(*pad_notes[pad], 1, hit_velocity);
    if (err)
        refused(err);
}

static void handle_record(const struct js_event &js)
{
    // Initial-state button records count like live ones: they tell the synth where the pads are.
    if ((js.type & ~JS_EVENT_INIT) != JS_EVENT_BUTTON || js.number >= pad_count)
        return;
    if (js.value)
        press_pad(js.number);
    else
        release_pad(js.number);
}

// A pad held when the controller vanished, or when we are stopped, would otherwise sound for ever.
static void release_held_pads()
{
    for (int pad = 0; pad < pad_count; pad++) {
        if (pad_held[pad])
            release_pad(pad);
    }
}

// Waits up to ms for the controller to have records (fd < 0: just waits).
// Returns poll's count; a stop signal jumps out.
static int wait_for_records(int fd, int ms)
{
    struct pollfd in = { fd, POLLIN, 0 };
    begin_wait();
    int n = poll(&in, 1, ms);
    end_wait();
    return n;
}

// Waits ms, sending the owed note-offs again as they fall due.  At a stop
// it waits only while some are owed, and no signal cuts it short.
static void pause_ms(int ms, bool stopping)
{
    struct timespec until = ms_from_now(ms);
    for (int left; (left = ms_until(until)) > 0 && (releases_owed || !stopping);) {
        if (releases_owed) {
            int due = ms_until(next_retry);
            if (!due) {
                retry_release();
                continue;
            }
            if (due < left)
                left = due;
        }
        if (stopping)
            poll(nullptr, 0, left);
        else
            wait_for_records(-1, left);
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
    say("Drum controller disconnected\n");
    do
        pause_ms(look_ms, false);
    while ((fd = open_controller(true)) < 0);
    say("Drum controller reconnected\n");
    return fd;
}

// While note-offs are owed the controller is read only once it has records,
// so that a retry falling due does not wait for the next hit.
static bool records_before_retry(int fd)
{
    int due = ms_until(next_retry);
    return due && wait_for_records(fd, due) > 0;
}

static void play(int fd)
{
    struct js_event batch[joydev_queue_len];
    for (;;) {
        if (releases_owed && !records_before_retry(fd)) {
            if (!ms_until(next_retry))
                retry_release();
            continue;
        }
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

// Stopped: every note we sounded is switched off, or named if a subscriber
// would not take its note-off.  Either way the stop is a clean one.
static void release_before_exit()
{
    release_held_pads();
    if (releases_owed) {
        // Owed ones are tried at once, and at the quick pace, however long they were owed.
        next_retry = ms_from_now(0);
        patience_ends = ms_from_now(stop_grace_ms);
        pause_ms(stop_grace_ms, true);
    }
    if (!releases_owed)
        return;
    char line[128] = "Could not release notes";
    for (int pad = 0; pad < pad_count; pad++) {
        if (release_owed[pad])
            snprintf(line + strlen(line), sizeof line - strlen(line), " %d", *pad_notes[pad]);
    }
    snprintf(line + strlen(line), sizeof line - strlen(line), ": a subscriber stopped reading\n");
    say(line);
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

    release_before_exit();
    close_sequencer();
    return 0;
}
