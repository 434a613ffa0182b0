# shellcheck shell=dash
# SPDX-License-Identifier: MIT
# Subscribers that fall behind, each with room for two events in the kernel.
# The first stops reading, a hit fills its room, and the held pad's note-off is
# refused it.  The second stops after it has taken a release, and the next hit
# overflows its queue, which the kernel then empties, that note-off included.
# Each reads again while nobody plays, and gets the note-offs it is owed; the
# other subscriber gets every event in order, the note-offs sent again aside.
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
start_playing

# subscribe_slow NAME: a dumper with room for two events (/tmp/NAME), subscribed
# only now, as the set-up burst alone would overflow it; sets NAME to its address.
subscribe_slow() {
    qd-seq-dump -i 2 "$B" >"/tmp/$1" 2>"/tmp/$1.err" &
    echo $! >"/tmp/$1.pid"
    wait_for "/tmp/$1.err" '^subscribed' || { cat "/tmp/$1.err"; broken "no slow subscriber $1"; }
    eval "$1=$(sed -n 's/^subscribed .* to //p' "/tmp/$1.err")"
    : >"/tmp/want_$1"
}
subscribe_slow first
subscribe_slow second

# to WHO note_on|note_off NOTE: an event that subscriber (raw, first, second) is to get.
to() {
    if [ "$1" = raw ]; then $2 "$3" >>/tmp/want; else (eval "D=\$$1"; $2 "$3") >>"/tmp/want_$1"; fi
}
all() { to raw "$@"; to first "$@"; to second "$@"; }
# check LABEL WHO...: everything so far, in order, at each.
check() {
    label=$1
    shift
    for who; do
        check_in_order "/tmp/want_$who" "/tmp/$who" "$who: $label"
    done
}
ln -sf /tmp/want /tmp/want_raw
pid_of() { cat "/tmp/$1.pid"; }
# shellcheck disable=SC2317 # wait_until calls it
stopped() { [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$(pid_of "$1")/stat")" = T ]; }
# stop_reading WHO: SIGSTOP, and wait until it is stopped; read_on WHO then
# fails if it got any more lines.
stop_reading() {
    kill -STOP "$(pid_of "$1")"
    wait_until 5 stopped "$1" || fail "$1 is not stopped"
    wc -l <"/tmp/$1" >"/tmp/$1.lines"
}
# read_again WHO: SIGCONT; its first read finds the overrun, and the kernel empties its queue.
read_again() {
    kill -CONT "$(pid_of "$1")"
    wait_for "/tmp/$1.err" 'input overrun' 5 || fail "$1 saw no overrun"
}
read_on() {
    [ "$(wc -l <"/tmp/$1")" -eq "$(cat "/tmp/$1.lines")" ] || fail "the stopped subscriber $1 read on: $(cat "/tmp/$1")"
}

step "two events at once fit: the blue pad's hit reaches all, then the green pad is held"
echo "hit 0" >&4
all note_on 46; all note_off 46
check "blue hit" raw first second
echo "press 1" >&4
all note_on 49
check "green pad held" raw first second

step "the first stops reading; the red hit fills its room; the green pad's release is refused it"
stop_reading first
echo "hit 2" >&4
to raw note_on 40; to raw note_off 40; to second note_on 40; to second note_off 40
check "red hit" raw second
echo "release 1" >&4
to raw note_off 49; to second note_off 49
check "green pad released" raw second
read_on first

step "the first reads again, and nobody plays"
read_again first
# Its queue went with the overrun: the red pad's note-on and note-off too.
# The note-off of every pad that is up comes again, blue's (a repeat there) first.
to first note_off 49; to first note_off 40
check "owed note-offs, with nobody playing" first

step "the second takes the yellow pad's release, then overflows on the orange hit"
echo "press 3" >&4
all note_on 45
check "yellow pad held" raw first second
stop_reading second
echo "release 3" >&4
to raw note_off 45; to first note_off 45
check "yellow pad released" raw first
echo "hit 4" >&4
to raw note_on 36; to raw note_off 36; to first note_on 36; to first note_off 36
check "orange hit" raw first
read_on second

step "the second reads again, and nobody plays"
read_again second
# The kernel threw away the yellow pad's note-off that it had taken; it comes again.
to second note_off 45; to second note_off 36
check "owed note-offs, with nobody playing" second

for who in raw first second; do
    echo "--- $who:"; cat "/tmp/$who"
    on=$(notes_on "/tmp/$who")
    [ -z "$on" ] || fail "$who is left with notes on: $on"
done
for who in first second; do
    [ "$(grep -c 'input overrun' "/tmp/$who.err")" -eq 1 ] || fail "$who: more than one overrun: $(cat "/tmp/$who.err")"
done
kill -0 "$bridge_pid" || fail "the bridge has exited"
[ -s /tmp/bridge.err ] && { fail "the bridge wrote to stderr"; cat /tmp/bridge.err; }
finish
