# shellcheck shell=dash
# SPDX-License-Identifier: MIT
#: runner: ../../scripts/demo
#: alone: its timing is heard in what FluidSynth renders
# The demo: an emulated USB drum kit plays a short beat through the bridge to
# aseqdump, arecordmidi and FluidSynth, set up as the README says.  The
# recording, FluidSynth's rendering and what aseqdump received go out on the data
# channel; scripts/demo shows them.
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
say() { printf '\n== %s\n' "$*"; }

say "Plugging in an emulated Harmonix drum kit (USB HID gadget on dummy_hcd)"
load_sequencer
start_udev
plug_usb_kit harmonix >/dev/null
ls -l /dev/input/by-id/*-joystick

say "Starting quorvelle-drums; subscribing aseqdump and arecordmidi"
# shellcheck disable=SC2317 # start_bridge calls it
start_recorder() {
    # At the beat's own tempo, which the grid reads back.
    arecordmidi -b 120 -p "$B" /tmp/demo.mid &
    rec_pid=$!
}
more_subscribers=start_recorder
subscribers=3
start_bridge
echo "$announce"
aconnect -l | grep -A2 "^client ${B%:*}:"
# The bridge has the kit open once its initial state is out.
wait_until 10 has_lines /tmp/raw 8 || broken "the bridge sent no initial state"

say "Starting FluidSynth, giving channel 1 the drum kit and connecting the bridge to it"
start_synth
echo "aconnect \"$bridge_name\" \"$synth\""

say "Playing two bars on the pads: orange kick, red snare, blue hi-hat, green crash, yellow tom"
# Eighth notes at 120 beats a minute; each step lists the pads hit together.
beat="green orange blue|blue|red blue|blue|orange blue|orange blue|red blue|blue
orange blue|blue|red blue|blue|orange blue|yellow|yellow red|orange green"
step=0
echo "$beat" | tr '|' '\n' | while read -r pads_hit; do
    buttons=$(for pad in $pads_hit; do button "$pad"; done)
    echo "at $((step * 250))"
    # shellcheck disable=SC2086 # one word each
    echo "press" $buttons
    echo "at $((step * 250 + 60))"
    # shellcheck disable=SC2086 # one word each
    echo "release" $buttons
    step=$((step + 1))
done >&4
hits=$(echo "$beat" | tr '|' '\n' | wc -w)
wait_until 20 has_lines /tmp/raw $((8 + 2 * hits)) || fail "not every hit arrived"
# The last crash rings on.
sleep 2
synth_channels "after the beat"

kill -INT "$rec_pid"
wait "$rec_pid"
stop_subscribers
stop_synth
mv /tmp/aseq /tmp/aseqdump.txt
mv /tmp/synth.wav /tmp/demo.wav
cd /tmp && send_out demo.mid demo.wav aseqdump.txt
finish
