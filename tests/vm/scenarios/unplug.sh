# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# Unplugging with a pad held: the note-off still reaches the subscriber, the
# bridge says so and sleeps; plugging back in: notes flow again to the same
# client, still subscribed.
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
start_playing

echo "press 1" >&4
note_on 49 >>/tmp/want
check_raw /tmp/want "green pad held"

# The kit's release record may or may not be read before the error; with the
# bridge stopped while the device goes, it is not, and the note-off must come
# from the bridge's own memory of the held pad.
kill -STOP "$bridge_pid"
echo "destroy" >&4
wait_for /tmp/kit.out '^destroyed' || fail "the kit was not destroyed"
kill -CONT "$bridge_pid"
note_off 49 >>/tmp/want
check_raw /tmp/want "the held pad's note-off on unplug"
wait_for /tmp/bridge.err '^Drum controller disconnected$' 5 || fail "no disconnect message"

# Asleep between looks for the controller: CPU time (utime + stime, in clock
# ticks) barely moves over two seconds, where a busy loop would use them all.
# shellcheck disable=SC2046 # two numbers
ticks() { set -- $(cut -d' ' -f14,15 "/proc/$bridge_pid/stat"); echo $(($1 + $2)); }
before=$(ticks)
sleep 2
after=$(ticks)
echo "CPU ticks while unplugged: $before -> $after"
[ $((after - before)) -le 5 ] || fail "the bridge used $((after - before)) ticks in 2 s unplugged"
# Its state, a few looks apart: one look can catch it runnable, woken for its
# twice-a-second look for the controller on the emulated CPU it shares with
# this script.  A bridge that never sleeps is never S.
states=
for _ in 1 2 3 4 5; do
    states="$states$(sed 's/.*) \(.\).*/\1/' /proc/$bridge_pid/stat)"
    sleep 0.1
done
case $states in
*S*) ;;
*) fail "the bridge is never asleep: its states were $states" ;;
esac

echo "create" >&4
wait_for /tmp/bridge.err '^Drum controller reconnected$' 5 || fail "no reconnect message"
# The new device's initial state, then a hit: to the same subscriber, from the same address.
initial_state >>/tmp/want
echo "hit 3" >&4
note_on 45 >>/tmp/want
note_off 45 >>/tmp/want
check_raw /tmp/want "after replug"
seq_connected "$B" "$D" || { fail "the subscription did not survive"; aconnect -l; }

printf '%s\n' "--- stderr:"; cat /tmp/bridge.err
[ "$(cat /tmp/bridge.err)" = "Drum controller disconnected
Drum controller reconnected" ] || fail "the bridge wrote more to stderr"
kill -0 "$bridge_pid" || fail "the bridge has exited"
finish
