# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# A subscriber that falls behind: the kernel holds at most two events for it,
# and it stops reading while a held pad is released, so the sequencer refuses
# it that note-off.  Once it reads again, the next hit brings the note-off
# ahead of the hit's own note-on; the other subscriber gets every event in
# order, the note-off sent again aside.
# shellcheck source=../../harness/guest_lib.sh
. /guest_lib.sh
start_playing

# Subscribed only now: the set-up burst alone would overflow two events' room.
qd-seq-dump -i 2 "$B" >/tmp/slow 2>/tmp/slow.err &
slow_pid=$!
wait_for /tmp/slow.err '^subscribed' || { cat /tmp/slow.err; echo "no slow subscriber"; exit 1; }
S=$(sed -n 's/^subscribed .* to //p' /tmp/slow.err)
: >/tmp/want_slow

# both note_on|note_off NOTE: an event both subscribers are to get.
both() {
    $1 "$2" >>/tmp/want
    (D=$S; $1 "$2") >>/tmp/want_slow
}
# check_both LABEL: everything so far, in order, at both.
check_both() {
    check_in_order /tmp/want /tmp/raw "$1"
    check_in_order /tmp/want_slow /tmp/slow "$1"
}
state() { sed 's/.*) \(.\).*/\1/' "/proc/$1/stat"; }
# shellcheck disable=SC2317 # wait_until calls it
stopped() { [ "$(state "$1")" = T ]; }

# Two events at once fit: the blue pad's hit reaches both.
echo "hit 0" >&4
both note_on 46; both note_off 46
check_both "a hit while both read"

# The green pad held: both hear it sound.
echo "press 1" >&4
both note_on 49
check_both "green pad held"

# The slow one stops reading; the red pad's hit fills its room, and the green
# pad's note-off is refused it while the other gets it.
kill -STOP "$slow_pid"
wait_until 5 stopped "$slow_pid" || fail "the slow subscriber is in state $(state "$slow_pid"), not stopped"
echo "hit 2" >&4
note_on 40 >>/tmp/want; note_off 40 >>/tmp/want
echo "release 1" >&4
note_off 49 >>/tmp/want
check_in_order /tmp/want /tmp/raw "green pad released, one subscriber stopped"
[ "$(wc -l </tmp/slow)" -eq 3 ] || fail "the stopped subscriber read on: $(cat /tmp/slow)"

# Reading again, it finds the overrun (the kernel empties its queue then).
kill -CONT "$slow_pid"
wait_for /tmp/slow.err 'input overrun' 5 || fail "the slow subscriber saw no overrun"

# The yellow pad's note-on comes after the owed note-off, and its note-off
# after it: the slow one has room for two events at a time.
echo "press 3" >&4
(D=$S; note_off 49) >>/tmp/want_slow
both note_on 45
check_both "the next hit after the overrun"
echo "release 3" >&4
both note_off 45
check_both "the next release"

echo "--- other subscriber:"; cat /tmp/raw
echo "--- slow subscriber:"; cat /tmp/slow
echo "--- slow subscriber's stderr:"; cat /tmp/slow.err
[ "$(grep -c 'input overrun' /tmp/slow.err)" -eq 1 ] || fail "more than one overrun"
kill -0 "$bridge_pid" || fail "the bridge has exited"
[ -s /tmp/bridge.err ] && { fail "the bridge wrote to stderr"; cat /tmp/bridge.err; }
finish
