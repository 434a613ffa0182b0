# SPDX-License-Identifier: MIT
# The demo: an emulated USB drum kit plays a short beat through the bridge to
# aseqdump and arecordmidi; the recording goes out on the data channel.
. /guest_lib.sh
say() { printf '\n== %s\n' "$*"; }

load_sequencer
for m in evdev joydev dummy_hcd libcomposite usb_f_hid usbhid hid-generic; do
    modprobe $m || { echo "cannot load $m"; exit 1; }
done
mount -t configfs none /sys/kernel/config
udevd --daemon --resolve-names=never 2>/dev/null

say "Plugging in an emulated Harmonix drum kit (USB HID gadget on dummy_hcd)"
mkfifo /tmp/gadget.in
qd-gadget harmonix </tmp/gadget.in >/tmp/gadget.out 2>&1 &
exec 4>/tmp/gadget.in
wait_until 10 test -L "$harmonix" || { cat /tmp/gadget.out; echo "udev made no link"; exit 1; }
ls -l /dev/input/by-id | grep -- -joystick

say "Starting quorvelle-drums; subscribing aseqdump and arecordmidi"
start_recorder() {
    arecordmidi -p "$B" /tmp/demo.mid &
    rec_pid=$!
}
more_subscribers=start_recorder
subscribers=3
start_bridge
echo "$announce"
aconnect -l | grep -A2 "^client ${B%:*}:"
# The bridge has the kit open once its initial state is out.
wait_until 10 has_lines /tmp/raw 8 || { echo "the bridge sent no initial state"; exit 1; }

say "Playing two bars on the pads: orange kick, red snare, blue hi-hat, green crash, yellow tom"
# Eighth notes at 120 beats a minute; each step lists the pads hit together.
beat="green orange blue|blue|red blue|blue|orange blue|orange blue|red blue|blue
orange blue|blue|red blue|blue|orange blue|yellow|yellow red|orange green"
button() {
    case $1 in blue) echo 0 ;; green) echo 1 ;; red) echo 2 ;; yellow) echo 3 ;; orange) echo 4 ;; esac
}
echo "$beat" | tr '|' '\n' | while read -r step; do
    for pad in $step; do echo "press $(button $pad)"; done
    echo "sleep 60"
    for pad in $step; do echo "release $(button $pad)"; done
    echo "sleep 190"
done >&4
echo "sleep 300" >&4
hits=$(echo "$beat" | tr '|' '\n' | wc -w)
wait_until 20 has_lines /tmp/raw $((8 + 2 * hits)) || fail "not every hit arrived"
sleep 0.5

kill -INT $rec_pid
wait $rec_pid
stop_subscribers
say "What aseqdump received"
cat /tmp/aseq
say "The recording: $(wc -c < /tmp/demo.mid) bytes, $hits hits"
# The recording, as it is, on the data channel.
cat /tmp/demo.mid >/dev/ttyS2
finish
