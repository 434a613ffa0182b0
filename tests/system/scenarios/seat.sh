# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# drummer logged in at the seat, the user unit not enabled, and other lingering
# (its manager runs with no seat).  The package installed with the kit already
# plugged in starts drummer's bridge without a replug, as drummer, with access
# from the seat alone; it announces itself in drummer's journal and plays to a
# subscriber; it lives through an unplug and replug on the same client; stopping
# the unit with a pad held releases the pad and ends it cleanly.  A kit that
# udev puts on another seat starts nothing for him.  Then three timed plugs and
# one more: one bridge each time, drummer's, and no failed unit in either
# user's manager; the log shows each timed plug's time to the first note and
# what it cost other's manager.  Last, other takes the seat over: drummer's
# bridge keeps the kit until a replug starts other's too.
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

login_drummer
plug_usb_kit harmonix
install_package
show systemctl --user -M drummer@ is-enabled quorvelle-drums.service

step "access comes from the seat"
show id drummer
if id -nG drummer | tr ' ' '\n' | grep -qxE 'audio|input'; then
    fail "drummer is in the audio or input group"
fi
show getfacl -p /dev/snd/seq
getfacl -p /dev/snd/seq 2>/dev/null | grep -q '^user:drummer:rw' || fail "no ACL for drummer on /dev/snd/seq"
systemctl -q is-active "user@$other_uid.service" || fail "other's lingering manager is not running"
[ "$(systemctl --user -M drummer@ is-enabled quorvelle-drums.service)" = disabled ] ||
    fail "the user unit is enabled before anyone enabled it"

step "systemd-analyze --user security quorvelle-drums.service, as drummer"
# Debian 12's systemd-analyze cannot reach a user manager with -M USER@.
as_user "$drummer_uid" systemd-analyze --user security --no-pager quorvelle-drums.service 2>&1

step "the kit, plugged in before the install, plays without a replug"
if ! wait_until 60 bridge_of "$drummer_uid"; then
    show_user_unit "$drummer_uid"
    [ "$(user_unit "$drummer_uid" Result)" != exec-condition ] ||
        fail "drummer's unit was skipped by its ExecCondition= although drummer is at the seat"
    give_up "no bridge of drummer's started after the install with the kit plugged in"
fi
[ "$plugs" -eq 1 ] || fail "the kit was plugged $plugs times"
show_bridges
bridge=$(bridges | awk '{print $1}')
# shellcheck disable=SC2154 # from the kits the guest library sources
show ls -l "$(readlink -f "$harmonix")"
show getfacl -p "$(readlink -f "$harmonix")"
show_user_unit "$drummer_uid"
subscribe
wait_until 10 eval 'user_journal "$drummer_uid" | grep -Eq "$(announce_re)"' ||
    fail "drummer's journal has no announce line for $B"
show user_journal "$drummer_uid" short-monotonic
# shellcheck disable=SC2086 # two words each: button, note
for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do play $pad; done

# The bridge keeps its client through an unplug, and a held pad is let go.
echo "press 2" >&4
note_on 40 >>/tmp/want
expect "red pad held"
unplug
note_off 40 >>/tmp/want
expect "the held pad's note-off on unplug"
wait_until 10 eval 'user_journal "$drummer_uid" | grep -qx "Drum controller disconnected"' ||
    fail "no disconnect line in drummer's journal"
plug
wait_until 15 eval 'user_journal "$drummer_uid" | grep -qx "Drum controller reconnected"' ||
    fail "no reconnect line in drummer's journal"
initial_state >>/tmp/want
expect "the kit's state after replug, on the same client"
play 1 49
[ "$(bridges | awk '{print $1}')" = "$bridge" ] || fail "the bridge was replaced over the replug"
show_bridges
show user_journal "$drummer_uid" short-monotonic

step "stop the unit with the yellow pad held"
echo "press 3" >&4
note_on 45 >>/tmp/want
expect "yellow pad held"
show systemctl --user -M drummer@ stop quorvelle-drums.service
note_off 45 >>/tmp/want
port_gone >>/tmp/want
expect "the held pad's note-off on stop, then the port closes"
show_user_unit "$drummer_uid"
[ "$(user_unit "$drummer_uid" ActiveState)" = inactive ] || fail "the unit is not inactive after stop"
[ "$(user_unit "$drummer_uid" Result)" = success ] || fail "the unit's result after stop is not success"
[ "$(bridge_count)" -eq 0 ] || { show_bridges; fail "a bridge still runs after stop"; }
unsubscribe

unplug

# The kit's seat is udev's ID_SEAT, which a device gets from the nearest parent
# that has it (as loginctl attach sets it on the kit's input device): on seat1,
# which has nobody, drummer at seat0 gets no bridge.
step "the kit on seat1"
mkdir -p /run/udev/rules.d
cat >/run/udev/rules.d/72-qd-test-seat.rules <<RULES
SUBSYSTEM=="input", KERNEL=="input[0-9]*", ENV{ID_SERIAL}=="$(kit_id_serial harmonix)", ENV{ID_SEAT}="seat1"
RULES
show cat /run/udev/rules.d/72-qd-test-seat.rules
udevadm control --reload
# shellcheck disable=SC2034 # read in the eval below
seat_cursor=$(journal_cursor)
plug
show udevadm info -q property --property=ID_SEAT -n "$link"
[ "$(udevadm info -q property --property=ID_SEAT --value -n "$link")" = seat1 ] || fail "the test rule did not put the kit on seat1"
wait_until 60 eval 'journal_since "$seat_cursor" _UID="$drummer_uid" \
        USER_UNIT=quorvelle-drums.service JOB_TYPE=start | grep -q .' ||
    fail "drummer's manager did not end the unit's start job for the kit on seat1"
sleep 2
show_user_unit "$drummer_uid"
[ "$(bridge_count)" -eq 0 ] && [ "$(user_unit "$drummer_uid" Result)" = exec-condition ] ||
    { show_bridges; fail "the kit on seat1 started a bridge for drummer, who is at seat0"; }
unplug
rm /run/udev/rules.d/72-qd-test-seat.rules
udevadm control --reload

# Every plug asks every user manager for the unit: only drummer's may run it,
# and other's must skip it without failing, however often.  Each of these plugs
# starts the bridge afresh, with a subscriber waiting, for the timing figures.
for round in 1 2 3; do
    time_plug
    bridge_of "$drummer_uid" || fail "plug $round: not exactly one bridge, drummer's"
    show_bridges
    play 4 36
    unsubscribe
    unplug
    sleep 2
    [ "$(bridge_count)" -eq 1 ] || { show_bridges; fail "plug $round: the bridge did not wait through the unplug"; }
    show systemctl --user -M drummer@ stop quorvelle-drums.service
done
plug
wait_until 60 bridge_of "$drummer_uid" || { show_bridges; fail "after the last plug: not exactly one bridge, drummer's"; }
# other's manager runs the unit's conditions at each plug, which takes it a few
# seconds here.
wait_until 30 eval '[ "$(user_unit "$other_uid" ActiveState)" != activating ]' ||
    fail "other's unit is still starting 30 s after the plug"
show_user_unit "$drummer_uid"
show_user_unit "$other_uid"
step "failed units"
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
no_failed_units "$other_uid" || fail "other's manager has failed units"
[ "$(user_unit "$other_uid" ActiveState)" != failed ] || fail "other's unit failed"
[ "$(user_unit "$drummer_uid" NRestarts)" = 0 ] || fail "drummer's unit was restarted"
step "what other's manager said about the unit"
journalctl --no-pager -o short-monotonic _UID="$other_uid" | grep -i quorvelle

# A kit whose link is there but whose node drummer may not open, as where
# joysticks are not readable by all and nothing gives them to the seat's user:
# at its plug his unit tries as often as its start limit allows and then stays
# failed, instead of trying for ever.  Plugged in again with a node he may
# open, it starts at once.
step "a kit drummer cannot open: his unit gives up, then a replug plays"
show systemctl --user -M drummer@ stop quorvelle-drums.service
unplug
close_kit harmonix
drummer_unit() { user_unit "$drummer_uid" "$1"; }
drummer_journal() { bridge_lines "$drummer_uid"; }
gives_up "drummer's unit" drummer_unit drummer_journal
show_user_unit "$drummer_uid"
show user_journal "$drummer_uid" short-monotonic
[ "$(bridge_count)" -eq 0 ] || { show_bridges; fail "a bridge runs though the kit cannot be opened"; }
refuses_start "drummer's unit" drummer_journal user_ctl "$drummer_uid" start quorvelle-drums.service
open_kit
unplug
plug
wait_until 30 bridge_of "$drummer_uid" || { show_user_unit "$drummer_uid"; give_up "the replug did not start drummer's bridge"; }
show_user_unit "$drummer_uid"
subscribe
play 2 40
unsubscribe

# A user switch at the seat: drummer's bridge keeps the kit and its sequencer
# client and plays on; nothing starts for other until the kit is plugged in
# again, which starts other's bridge beside drummer's, and both play.
step "other logs in on tty2 and takes the seat"
subscribe
mkdir -p /run/systemd/system/getty@tty2.service.d
cat >/run/systemd/system/getty@tty2.service.d/autologin.conf <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty -o '-p -f -- \\u' --noclear --autologin other %I $TERM
UNIT
systemctl daemon-reload
systemctl start getty@tty2.service
other_session() { loginctl list-sessions --no-legend | awk -v u="$other_uid" '$2 == u && $4 == "seat0" { print $1 }'; }
wait_until 60 eval '[ -n "$(other_session)" ]' || { show loginctl list-sessions; give_up "other did not log in on tty2"; }
show loginctl activate "$(other_session)"
wait_until 60 eval '[ "$(seat_user)" = other ]' ||
    { show loginctl list-sessions; give_up "other's session never became the seat's active one"; }
show loginctl show-seat seat0 -p ActiveSession
show getfacl -p /dev/snd/seq
sleep 5
bridge_of "$drummer_uid" || { show_bridges; fail "the switch started or stopped a bridge"; }
play 0 46
unplug
plug
wait_until 60 eval '[ "$(bridges | awk "{ print \$2 }" | sort -n | xargs)" = "$drummer_uid $other_uid" ]' ||
    fail "after the replug at other's turn, not one bridge each for drummer and other"
show_bridges
initial_state >>/tmp/want
expect "drummer's bridge reconnects after the replug at other's turn"
play 1 49
unsubscribe
stop_kit
finish
