// quorvelle-drums: plays a USB drum game controller's pads as MIDI notes
// on an ALSA sequencer port.
#include "seq_output.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/joystick.h>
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
    &blue_note, &green_note, &red_note, &yellow_note, &orange_note,
};
static bool pad_held[pad_count];

static const int hit_velocity = 127;

// How long to wait between looks for a controller that went away.
static const struct timespec retry_interval = { 0, 500000000 };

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

// A pad held when the controller vanished would otherwise sound for ever.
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
// The sequencer client and port stay as they are, so subscriptions survive a replug.
static int reconnect_controller(int fd)
{
    release_held_pads();
    close(fd);
    fputs("Drum controller disconnected\n", stderr);
    while ((fd = open_controller(true)) < 0)
        nanosleep(&retry_interval, nullptr);
    fputs("Drum controller reconnected\n", stderr);
    return fd;
}

int main()
{
    if (!open_sequencer())
        return 1;

    int fd = open_controller(false);
    if (fd < 0) {
        close_sequencer();
        return 1;
    }

    send_channel_setup();
    flush_events();

    struct js_event js;
    for (;;) {
        ssize_t n = read(fd, &js, sizeof js);
        if (n == sizeof js)
            handle_record(js);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n <= 0)
            fd = reconnect_controller(fd);
        // Anything shorter is not a whole record and is not handled.
    }
}
