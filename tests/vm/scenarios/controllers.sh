# shellcheck shell=dash
# SPDX-License-Identifier: MIT
#: cases: both last stale-first none stale no-sequencer
# Which controller the bridge takes, and what it says when it has none.
#   controllers.sh both|last|stale-first|none|stale|no-sequencer
# both: with the first and the last kit there, the first path wins and the last
# kit is not heard; last: the last kit alone is played, every path before it
# missing; stale-first: a first link that cannot be opened does not stop the
# last; none, stale (the last link): the message on stderr and exit 1;
# no-sequencer likewise.
# shellcheck source=../../harness/guest/guest_lib.sh
. /guest_lib.sh
case=$1
first=$(kit_link "$(first_kit)")
last=$(kit_link "$(last_kit)")

# Runs the bridge to its end and checks its status, stderr and stdout.
expect_exit() {
    quorvelle-drums >/tmp/out 2>/tmp/err
    status=$?
    echo "exit $status, stderr: $(cat /tmp/err), stdout: $(cat /tmp/out)"
    [ $status -eq 1 ] || fail "exit status $status"
    [ "$(cat /tmp/err)" = "$1" ] || fail "stderr is not '$1'"
    case $2 in
    announce) grep -qE '^Opened "Quorvelle Drums" \[[0-9]+:[0-9]+\]$' /tmp/out || fail "no announce line" ;;
    *) [ -s /tmp/out ] && fail "stdout is not empty" ;;
    esac
}

# kit NAME LINK: a virtual kit driven through /tmp/NAME.in.
kit() {
    mkfifo "/tmp/$1.in"
    qd-kit -b 5 -a 0 -l "$2" <"/tmp/$1.in" >"/tmp/$1.out" &
    eval "exec $3>/tmp/$1.in"
    wait_for "/tmp/$1.out" '^created' || broken "no virtual kit $1"
}

# A node of the joystick major with no device behind it, as left by a vanished device.
stale_link() {
    mknod /tmp/js-stale c 13 31
    ln -s /tmp/js-stale "$1"
}

# The played kit gives its initial state and one blue hit; the other kit's hit,
# sent first, nothing.  Hits count only once the bridge has the device open,
# which its initial state shows.
expect_played() {
    start_bridge
        { setup_messages; initial_state; } >/tmp/want
    check_raw /tmp/want "$case: initial state"
    echo "hit 4" >&5
    echo "hit 0" >&4
    { note_on 46; note_off 46; } >>/tmp/want
    check_raw /tmp/want "$case: hits"
    cat /tmp/raw
}

if [ "$case" = no-sequencer ]; then
    load_joystick
    kit one "$first" 4
    expect_exit "Failed to open sequencer"
    finish
fi
load_sequencer
load_joystick
case $case in
both)
    kit one "$first" 4
    kit two "$last" 5
    expect_played ;;
last)
    kit one "$last" 4
    exec 5>/dev/null
    expect_played ;;
stale-first)
    stale_link "$first"
    kit one "$last" 4
    exec 5>/dev/null
    expect_played ;;
none)
    expect_exit "No drum controller found" announce ;;
stale)
    stale_link "$last"
    expect_exit "Cannot open $last: No such device or address" announce ;;
*)
    broken "no case $case" ;;
esac
finish
