# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# Sourced by every scenario inside a guest, the bare one of tests/harness/host/boot
# (busybox) and the whole Debian system of boot --system (bash) alike: loading
# modules, the kits, starting the bridge with subscribers in place, waiting and
# comparing.
bridge_name="Quorvelle Drums"
# The kits, made from tests/harness/tables/kits.tsv: $kits, their keys in the order the bridge
# tries their links, and a variable by each key's name with its link ($harmonix).
# boot puts it next to this file, with status.sh: in / of the bare guest, in
# guest_dir of the whole system.
# shellcheck source=/dev/null
. "${guest_dir:-}/guest_kits.sh"
# shellcheck source=status.sh
. "${guest_dir:-}/status.sh"
failures=0

# kit_link KEY: the kit's link; fails for a key that is no kit's.
kit_link() {
    # shellcheck disable=SC2154 # from guest_kits.sh
    case " $kits " in
    *" $1 "*) eval "echo \"\$$1\"" ;;
    *) echo "no kit $1 (kits: $kits)" >&2; return 1 ;;
    esac
}

# kit_id_serial KEY: the ID_SERIAL udev gives the kit's devices, which names
# its link /dev/input/by-id/usb-ID_SERIAL-joystick.
kit_id_serial() {
    local link
    link=$(kit_link "$1") || return 1
    link=${link#/dev/input/by-id/usb-}
    echo "${link%-joystick}"
}

# first_kit, last_kit: the keys of the kits whose links the bridge tries first and last.
# shellcheck disable=SC2086 # the keys are meant to split
first_kit() { set -- $kits; echo "$1"; }
# shellcheck disable=SC2086
last_kit() { set -- $kits; eval "echo \"\${$#}\""; }

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# assert_eq ACTUAL EXPECTED WHAT: a failed check unless both are the same string.
assert_eq() {
    [ "$1" = "$2" ] || fail "$3: \"$1\", not \"$2\""
}

# assert_in NEEDLE HAYSTACK WHAT: a failed check unless HAYSTACK has NEEDLE.
assert_in() {
    case $2 in
    *"$1"*) ;;
    *) fail "$3: no \"$1\" in \"$2\"" ;;
    esac
}

# assert_ok WHAT COMMAND...: a failed check unless the command succeeds.
assert_ok() {
    local what=$1
    shift
    "$@" || fail "$what ($*: status $?)"
}

# skip REASON: nothing to test here; ends the scenario.
skip() {
    echo "SKIP: $*"
    exit "$status_skip"
}

# broken REASON: the harness could not set up what the checks need (a module,
# a device, a helper that did not come up); ends the scenario.
broken() {
    echo "BROKEN: $*"
    exit "$status_broken"
}

# Ends the scenario: passed, or how many checks failed.
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "PASS"
        exit 0
    fi
    echo "$failures check(s) failed"
    exit "$status_failed"
}

load_sequencer() {
    modprobe snd-seq && modprobe snd-seq-dummy && [ -c /dev/snd/seq ] || broken "no sequencer"
}

load_joystick() {
    modprobe evdev && modprobe joydev && modprobe uinput || broken "no joystick modules"
    mkdir -p /dev/input/by-id
}

# uptime_cs: the guest's clock, in hundredths of a second since boot.
uptime_cs() {
    local up
    read -r up _ </proc/uptime
    echo "${up%.*}${up#*.}"
}

# nap: waits a tenth of a second.  bash (the whole system) waits on read's
# time-out, on a FIFO that nobody writes, instead of forking and running a
# sleep: that, and the polled command, made a poll cost the emulated system
# half a CPU.
if [ -n "${BASH_VERSION:-}" ]; then
    mkfifo "/tmp/qd-nap.$$" && exec 9<>"/tmp/qd-nap.$$" && rm -f "/tmp/qd-nap.$$"
    # shellcheck disable=SC3045 # bash's read
    nap() { read -r -t 0.1 -u 9 _ || true; }
else
    nap() { sleep 0.1; }
fi

# wait_until SECONDS COMMAND...: polls the command until it succeeds or that much
# time is up, by the clock: in the whole system one systemctl call can take a
# second.  The clock is read without a fork.
wait_until() {
    local end now
    end=$(($(uptime_cs) + $1 * 100))
    shift
    until "$@"; do
        read -r now _ </proc/uptime
        [ "${now%.*}${now#*.}" -lt "$end" ] || return 1
        nap
    done
}

# wait_for FILE EXTENDED_REGEX [SECONDS]: true once a line of FILE matches.
wait_for() {
    wait_until "${3:-10}" grep -Eq -- "$2" "$1" 2>/dev/null
}

# start_uinput_kit BUTTONS AXES: a virtual kit behind the Harmonix link, steered by
# lines written to file descriptor 4.
start_uinput_kit() {
    mkfifo /tmp/kit.in
    # shellcheck disable=SC2154 # each kit's link, from guest_kits.sh
    qd-kit -b "$1" -a "$2" -l "$harmonix" </tmp/kit.in >/tmp/kit.out &
    exec 4>/tmp/kit.in
    wait_for /tmp/kit.out '^created' || broken "no virtual kit"
}

has_lines() {
    [ "$(wc -l < "$1" 2>/dev/null || echo 0)" -ge "$2" ]
}

# Set more_subscribers to a function that subscribes more (it can use $B), and
# subscribers to how many there will be in all.
more_subscribers=true
subscribers=2

# Starts the bridge so that no event can go out before our subscribers are in:
# its stdout is a pipe we fill to the brim first, so it blocks writing the announce
# line, after creating its client and port and before opening the controller.
# Then subscribes the raw dumper (/tmp/raw) and aseqdump (/tmp/aseq), and lets
# the bridge go.  Sets bridge_pid, B (the bridge's address as the subscriber
# found it), D (the dumper's address) and announce (the bridge's first line).
start_bridge() {
    rm -f /tmp/bridge.out
    mkfifo /tmp/bridge.out
    exec 3<>/tmp/bridge.out
    dd if=/dev/zero bs=4096 count=16 >&3 2>/dev/null
    quorvelle-drums >&3 2>/tmp/bridge.err &
    # shellcheck disable=SC2034 # for the scenarios
    bridge_pid=$!
    qd-seq-dump "$bridge_name" >/tmp/raw 2>/tmp/raw.err &
    dump_pid=$!
    wait_for /tmp/raw.err '^subscribed' || { cat /tmp/raw.err /tmp/bridge.err; broken "no subscriber"; }
    # shellcheck disable=SC2046 # its words: subscribed BRIDGE to DUMPER
    set -- $(cat /tmp/raw.err)
    B=$2 D=$4
    aseqdump -p "$B" >/tmp/aseq 2>&1 &
    aseq_pid=$!
    $more_subscribers
    wait_until 10 all_subscribed || { aconnect -l; broken "the subscribers did not all subscribe"; }
    # The filler, read in whole pages, then the bridge's own line.
    dd bs=4096 count=16 <&3 >/dev/null 2>&1
    # shellcheck disable=SC2034 # for the scenarios
    read -r announce <&3
}

# ---------------------------------------------------------------------------
# The sequencer's clients and connections, from the sequencer itself
# (qd-seq-query), in both guests

# seq_client_of PID: the sequencer client that process (or one of its threads)
# opened, as the sequencer tells each client's process.
seq_client_of() {
    [ -n "$1" ] && [ "$1" != 0 ] || return 1
    qd-seq-query ports "$1" | sed -n '1s/:.*//p' | grep .
}

# seq_clients NAME: the numbers of the clients of that name, one a line.
seq_clients() { qd-seq-query named "$1" | cut -d' ' -f1; }

# seq_client_pid NAME CLIENT: the process that opened that client of that name.
seq_client_pid() { qd-seq-query named "$1" | awk -v c="$2" '$1 == c { print $2 }'; }

# seq_connected SENDER DEST: the sequencer has DEST subscribed to SENDER's
# output, each a CLIENT:PORT, or a CLIENT for its port 0 (SENDER) or any of
# its ports (DEST).
seq_connected() {
    [ -n "$1" ] && [ -n "$2" ] || return 1
    case $2 in
    *:*) qd-seq-query subs "$1" | grep -qxF "$2" ;;
    *) qd-seq-query subs "$1" | grep -q "^$2:" ;;
    esac
}

# seq_port PID r|w: the first sequencer port of that process's clients that
# others may read from (r) or write to (w), as CLIENT:PORT.
seq_port() { [ -n "$1" ] && qd-seq-query ports "$1" | awk -v want="$2" 'index($2, want) { print $1; exit }'; }

# seq_subscribers ADDR: how many ports are subscribed to ADDR's output.
seq_subscribers() { qd-seq-query subs "$1" | grep -c .; }

all_subscribed() {
    [ "$(seq_subscribers "$B")" -eq "$subscribers" ]
}

stop_subscribers() {
    kill "$dump_pid" "$aseq_pid" 2>/dev/null
    wait "$dump_pid" "$aseq_pid" 2>/dev/null
}

# Lines the raw dumper prints for what the bridge sends.
ev() {
    echo "type=$1 flags=0x00 tag=0 queue=253 time=0.000000000 source=$B dest=$D $2"
}
note_on() { ev 6 "channel=0 note=$1 velocity=127 off_velocity=0 duration=0"; }
note_off() { ev 7 "channel=0 note=$1 velocity=0 off_velocity=0 duration=0"; }
# What the bridge sends for a kit's initial state when it opens it, pad by
# pad: a note-on for each button named as held, a note-off for the others.
# shellcheck disable=SC2120 # the held buttons, when any
initial_state() {
    echo "$pads" | while read -r _ button note; do
        case " $* " in
        *" $button "*) note_on "$note" ;;
        *) note_off "$note" ;;
        esac
    done
}
setup_messages() {
    ev 10 "channel=0 param=0 value=0"
    ev 11 "channel=0 param=0 value=0"
    ev 13 "channel=0 param=0 value=0"
}

# check_raw WANT_FILE LABEL: waits for the dumper to have as many lines, then
# compares them all, exactly.
check_raw() {
    wait_until 5 has_lines /tmp/raw "$(wc -l < "$1")"
    sleep 0.3  # anything extra that was on its way
    if ! diff "$1" /tmp/raw >/tmp/raw.diff; then
        fail "$2: the subscriber received otherwise"
        cat /tmp/raw.diff
    fi
}

# start_playing: the sequencer and the joystick driver, a five-pad kit with no
# pad held, the bridge and its subscriber, which must have received the set-up
# messages and the kit's initial state.
start_playing() {
    load_sequencer
    load_joystick
    start_uinput_kit 5 0
    start_bridge
    { setup_messages; initial_state; } >/tmp/want
    check_raw /tmp/want "set-up and initial state"
}

# button PAD: the kit's button number for the pad of that colour.
button() { echo "$pads" | sed -n "s/^$1 \([0-9]\) .*/\1/p"; }

# Pad, button number, note.
pads="blue 0 46
green 1 49
red 2 40
yellow 3 45
orange 4 36"

step() { echo; echo "== [$(cut -d' ' -f1 /proc/uptime) s] $*"; }

# start_udev: for the bare guest, the USB host's side and Debian's udevd, which
# gives a plugged kit its by-id link.  The whole system has them running.
start_udev() {
    for m in evdev joydev usbhid hid-generic; do
        modprobe $m || broken "cannot load $m"
    done
    udevd --daemon --resolve-names=never 2>/tmp/udevd.err || { cat /tmp/udevd.err; broken "udevd did not start"; }
}

plugs=0
unplugs=0
gadget_said() { [ "$(grep -cx "$1" /tmp/gadget.out 2>/dev/null)" -ge "$2" ]; }

# plug_usb_kit KIT: plugs in that kit (a key of tests/harness/tables/kits.tsv) as a USB HID
# gadget on dummy_hcd and waits for udev's link to it, $link.  It is steered
# afterwards by qd-gadget's commands on file descriptor 4 (press N, release N,
# hit N), and by unplug, plug and stop_kit.
plug_usb_kit() {
    step "plug in the $1 kit"
    link=$(kit_link "$1") || broken "no kit $1"
    for m in dummy_hcd libcomposite usb_f_hid; do
        modprobe $m || broken "cannot load $m"
    done
    grep -q ' /sys/kernel/config ' /proc/mounts || mount -t configfs none /sys/kernel/config
    rm -f /tmp/gadget.in
    mkfifo /tmp/gadget.in
    qd-gadget "$1" </tmp/gadget.in >/tmp/gadget.out 2>&1 &
    gadget_pid=$!
    exec 4>/tmp/gadget.in
    plugs=1
    wait_link
}

wait_link() {
    wait_until 10 gadget_said plugged "$plugs" || { cat /tmp/gadget.out; broken "the gadget did not plug in"; }
    wait_until 15 test -L "$link" || { ls -l /dev/input/by-id; broken "udev made no link $link"; }
    echo "plugged: $link -> $(readlink -f "$link")"
}

unplug() {
    step "unplug"
    echo unplug >&4
    unplugs=$((unplugs + 1))
    wait_until 10 gadget_said unplugged "$unplugs" || { cat /tmp/gadget.out; broken "the gadget did not unplug"; }
    wait_until 10 test ! -e "$link" || fail "udev left the link after unplug"
}

plug() {
    step "plug in again"
    echo plug >&4
    plugs=$((plugs + 1))
    wait_link
}

# Unplugs for good and removes the gadget.
stop_kit() {
    exec 4>&-
    wait "$gadget_pid"
}

# The synth as the README sets it up, with boot's --file bringing FluidSynth and
# the General MIDI soundfont: FluidSynth reads the sequencer, gets the drum kit on
# channel 1 (0 to FluidSynth) at its prompt, and the bridge's port is connected to
# it by name.  Its prompt reads file descriptor 5, its output is in /tmp/synth.out,
# and its audio goes to /tmp/synth.wav through the file driver, which renders in
# step with the clock.  Sets synth, its client's name.
start_synth() {
    mkdir -p /usr/share/sounds/sf2
    ln -s /extra/TimGM6mb.sf2 /usr/share/sounds/sf2/default-GM.sf2
    mkfifo /tmp/synth.in
    # shellcheck disable=SC2034 # for the scenarios
    synth_started=$(cat /proc/uptime)
    /extra/fluidsynth -a file -o audio.file.name=/tmp/synth.wav \
        -m alsa_seq /usr/share/sounds/sf2/default-GM.sf2 </tmp/synth.in >/tmp/synth.out 2>&1 &
    synth_pid=$!
    exec 5>/tmp/synth.in
    echo "select 0 1 128 0" >&5
    synth_channels "after select" || finish
    aconnect -o >/tmp/synth.clients
    synth_client=$(sed -n "s/^client \([0-9]*\): 'FLUID Synth ([0-9]*)'.*/\1/p" /tmp/synth.clients)
    synth=$(sed -n "s/^client ${synth_client:-none}: '\(.*\)'.*/\1/p" /tmp/synth.clients)
    [ -n "$synth" ] || { cat /tmp/synth.clients /tmp/synth.out; broken "no FluidSynth client"; }
    aconnect "$bridge_name" "$synth" || { broken "aconnect \"$bridge_name\" \"$synth\" failed"; }
    seq_connected "$B" "$synth_client:0" || { aconnect -l; broken "the bridge is not connected to FluidSynth"; }
}

# synth_channels LABEL: asks FluidSynth what each channel plays; fails unless
# channel 1 has the drum kit (drum_kit_on_channel_1).
synth_channels() {
    echo "channels -verbose" >&5
    asked=$((${asked:-0} + 1))
    wait_until 30 synth_answered "$asked" || { cat /tmp/synth.out; fail "FluidSynth did not list its channels ($1)"; return 1; }
    drum_kit_on_channel_1 /tmp/synth.out "$1"
}
synth_answered() {
    [ "$(grep -cE '^(> )?chan 15,' /tmp/synth.out)" -ge "$1" ]
}

# drum_kit_on_channel_1 ANSWER_FILE LABEL: the last answer to FluidSynth's
# "channels -verbose" in that file has the drum kit, bank 128 preset 0, on
# channel 1 (0 to FluidSynth); a failed check otherwise.  Sets fluid_channel0
# to FluidSynth's line for it.
drum_kit_on_channel_1() {
    fluid_channel0=$(grep -E '^(> )?chan 0,' "$1" | tail -n 1)
    fluid_channel0=${fluid_channel0#> }
    echo "FluidSynth, $2: $fluid_channel0"
    case $fluid_channel0 in
    "chan 0, sfont 1, bank 128, preset 0, "*) ;;
    *) fail "FluidSynth's channel 1 is not the drum kit ($2)"; return 1 ;;
    esac
}

# Quits FluidSynth, which completes its WAV file.
stop_synth() {
    echo quit >&5
    exec 5>&-
    wait "$synth_pid" || fail "FluidSynth exited with status $?"
}

# send_out FILE...: the files, as a gzipped tar, on the data channel (boot's --data).
send_out() {
    tar czf - "$@" >/dev/qd-data
}

# without_repeats FILE: a dumper's lines, less each note-off for a note already
# off there: the bridge sends owed note-offs again after a refusal, and every
# subscriber gets each try.
without_repeats() {
    awk '/^type=[67] / {
             note = $0; sub(/.* note=/, "", note); sub(/ .*/, "", note)
             if ($1 == "type=7" && off[note]) next
             off[note] = ($1 == "type=7")
         }
         { print }' "$1"
}

# notes_on FILE: the notes that a dumper's lines leave sounding, if any.
notes_on() {
    awk '/^type=[67] / {
             note = $0; sub(/.* note=/, "", note); sub(/ .*/, "", note)
             on[note] = ($1 == "type=6")
         }
         END { for (note in on) if (on[note]) printf "%s ", note }' "$1"
}

has_lines_once() {
    [ "$(without_repeats "$1" | wc -l)" -ge "$2" ]
}

# check_in_order WANT_FILE FILE LABEL: as check_raw, for any dumper's FILE, with
# repeated note-offs let through.
# whole_lines FILE: the file's lines that have their newline.  A line can be
# seen half written where it crosses a page of the file, and a half line is
# not a repeat that without_repeats knows.
whole_lines() {
    cp "$1" "$1.whole"
    [ -z "$(tail -c 1 "$1.whole")" ] || sed -i '$d' "$1.whole"
    cat "$1.whole"
}
check_in_order() {
    wait_until 5 has_lines_once "$2" "$(wc -l < "$1")"
    sleep 0.3
    whole_lines "$2" >"$2.seen"
    without_repeats "$2.seen" >"$2.once"
    if ! diff "$1" "$2.once" >"$2.diff"; then
        fail "$3: $2 received otherwise"
        cat "$2.diff"
    fi
}
