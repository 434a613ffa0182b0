# shellcheck shell=dash
# SPDX-License-Identifier: MIT
#: runner: test_synth.py
#: alone: its timing is heard in what FluidSynth renders
# The whole path into a real synth: an emulated USB kit plays through the bridge
# into Debian's FluidSynth, set up as the README says, which renders what it
# hears into a WAV file.  arecordmidi's recording of the hits and the WAV file go
# out on the data channel, for test_synth.py to listen to.
#   synth.sh PAD:MS...   hits each pad in turn (press, 50 ms, release), MS
#                        milliseconds from one hit to the next, or to the end
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
load_sequencer
start_udev
plug_usb_kit harmonix >/dev/null
# shellcheck disable=SC2317 # start_bridge calls it
start_recorder() {
    arecordmidi -p "$B" /tmp/hits.mid &
    rec_pid=$!
}
more_subscribers=start_recorder
subscribers=3
start_bridge
wait_until 10 has_lines /tmp/raw 8 || broken "the bridge sent no initial state"
start_synth
echo "\"$bridge_name\" is connected to \"$synth\""

at=0
for hit in "$@"; do
    b=$(button "${hit%:*}")
    [ -n "$b" ] || broken "no pad ${hit%:*}"
    printf 'at %s\npress %s\nat %s\nrelease %s\n' $at "$b" $((at + 50)) "$b"
    at=$((at + ${hit#*:}))
done >&4
echo "Hitting $# pads: $*"
wait_until 60 has_lines /tmp/raw $((8 + 2 * $#)) || fail "not every hit reached the subscribers"
# What rings on after the last hit.
sleep "$(echo "${hit#*:}" | awk '{print $1 / 1000}')"
synth_channels "after the hits"

kill -INT "$rec_pid"
wait "$rec_pid"
stop_subscribers
stop_synth
# Whether the guest kept up with FluidSynth, which renders in step with the clock.
echo "$synth_started $(cat /proc/uptime)" |
    awk '{ printf "FluidSynth ran %.1f s; the guest was idle %d%% of it\n", $3 - $1, 100 * ($4 - $2) / ($3 - $1) }'
cd /tmp && send_out hits.mid synth.wav
finish
