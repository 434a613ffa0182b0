# shellcheck shell=dash
# SPDX-License-Identifier: MIT
#: cases: kits
# The whole way through an emulated USB drum kit: the HID gadget on dummy_hcd,
# usbhid, joydev and Debian's udevd making the by-id link; play every pad,
# unplug with a pad held, plug back in, play again.
#   usb.sh KIT    (a key of tests/harness/tables/kits.tsv)
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
load_sequencer
start_udev
plug_usb_kit "$1"

start_bridge
{ setup_messages; initial_state; } >/tmp/want
check_raw /tmp/want "set-up and initial state"
echo "$pads" | while read -r _ button note; do
    echo "hit $button" >&4
    { note_on "$note"; note_off "$note"; } >>/tmp/want
done
for button in 5 6 7; do echo "hit $button" >&4; done
echo "hit 4" >&4
{ note_on 36; note_off 36; } >>/tmp/want
check_raw /tmp/want "each pad"

echo "press 2" >&4
note_on 40 >>/tmp/want
check_raw /tmp/want "red pad held"
unplug
note_off 40 >>/tmp/want
check_raw /tmp/want "the held pad's note-off on unplug"
wait_for /tmp/bridge.err '^Drum controller disconnected$' 5 || fail "no disconnect message"

plug
wait_for /tmp/bridge.err '^Drum controller reconnected$' 10 || fail "no reconnect message"
initial_state >>/tmp/want
check_raw /tmp/want "initial state after replug"
echo "hit 1" >&4
{ note_on 49; note_off 49; } >>/tmp/want
check_raw /tmp/want "after replug"

cat /tmp/raw
kill -0 "$bridge_pid" || fail "the bridge has exited"
finish
