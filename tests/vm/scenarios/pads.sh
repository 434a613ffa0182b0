# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# Every pad through the real joystick driver to a real subscriber: the announce
# line, the set-up messages and initial state first, each pad's note-on and
# note-off, and silence from the other buttons and the axes.
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
load_sequencer
load_joystick

# Eight buttons and two axes; the red pad is held down before the bridge starts.
start_uinput_kit 8 2
echo "press 2" >&4

start_bridge
echo "announce: $announce"
[ "$announce" = "Opened \"$bridge_name\" [$B]" ] || fail "announce line '$announce' is not the real address $B"
# The kernel's own list: that client, with that port, both under our name.
grep -A1 -E "^Client +${B%:*} : \"$bridge_name\"" /proc/asound/seq/clients |
    grep -qE "^ +Port +${B#*:} : \"$bridge_name\"" || { fail "no port $B named $bridge_name"; cat /proc/asound/seq/clients; }

# Initial state: only the red pad (button 2) is down.
{ setup_messages; initial_state 2; } >/tmp/want
check_raw /tmp/want "set-up and initial state"

echo "release 2" >&4
note_off 40 >>/tmp/want
echo "$pads" | while read -r _ button note; do
    echo "press $button" >&4
    note_on "$note" >>/tmp/want
    echo "release $button" >&4
    note_off "$note" >>/tmp/want
done
check_raw /tmp/want "each pad"

# Buttons past the fifth and both axes, then the blue pad as a marker.
for button in 5 6 7; do echo "hit $button" >&4; done
echo "axis 0 100" >&4; echo "axis 1 -100" >&4; echo "axis 0 0" >&4
echo "hit 0" >&4
note_on 46 >>/tmp/want
note_off 46 >>/tmp/want
check_raw /tmp/want "other buttons and axes"

stop_subscribers
echo "--- raw subscriber:"
cat /tmp/raw
echo "--- aseqdump:"
cat /tmp/aseq
# aseqdump's own reading of the same events, spaces squeezed.
{
    echo "$B Control change 0, controller 0, value 0"
    echo "$B Program change 0, program 0"
    echo "$B Pitch bend 0, value 0"
} >/tmp/want_aseq
tr -s ' ' </tmp/aseq | sed 's/^ //' | grep "^$B " | head -n 3 >/tmp/got_aseq
diff /tmp/want_aseq /tmp/got_aseq || fail "aseqdump saw other set-up messages"
grep -c "^ *$B *Note on *0, note 40, velocity 127" /tmp/aseq | grep -qx 2 || fail "aseqdump: red pad not on twice"
grep -q "^ *$B *Note off *0, note 36, velocity 0" /tmp/aseq || fail "aseqdump: no orange note-off"

kill -0 "$bridge_pid" || fail "the bridge has exited"
[ -s /tmp/bridge.err ] && { fail "the bridge wrote to stderr"; cat /tmp/bridge.err; }
finish
