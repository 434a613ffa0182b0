# SPDX-License-Identifier: MIT
# drummer logged in at the seat, the user unit not enabled, and other lingering
# (its manager runs with no seat).  Plugging the kit in starts drummer's bridge,
# as drummer, with access from the seat alone; it announces itself in drummer's
# journal and plays to a subscriber; it lives through an unplug and replug on the
# same client; stopping the unit with a pad held releases the pad and ends it
# cleanly.  Then three more plugs: one bridge each time, drummer's, and no failed
# unit in either user's manager.
. /run/qd/guest_lib.sh

install_package
show systemctl --user -M drummer@ is-enabled quorvelle-drums.service
login_drummer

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

start_kit harmonix
if ! wait_until 30 bridge_of "$drummer_uid"; then
    show_user_unit "$drummer_uid"
    [ "$(user_unit "$drummer_uid" Result)" != exec-condition ] ||
        fail "drummer's unit was skipped by its ExecCondition= although drummer is at the seat"
    give_up "no bridge of drummer's started on plug"
fi
show_bridges
bridge=$(bridges | awk '{print $1}')
show ls -l "$(readlink -f "$harmonix")"
show getfacl -p "$(readlink -f "$harmonix")"
show_user_unit "$drummer_uid"
subscribe
wait_until 10 eval 'user_journal "$drummer_uid" | grep -Eq "$(announce_re)"' ||
    fail "drummer's journal has no announce line for $B"
show user_journal "$drummer_uid" short-monotonic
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

# Every plug asks every user manager for the unit: only drummer's may run it,
# and other's must skip it without failing, however often.
unplug
for round in 1 2 3; do
    plug
    wait_until 30 bridge_of "$drummer_uid" || fail "plug $round: not exactly one bridge, drummer's"
    show_bridges
    subscribe
    play 4 36
    unsubscribe
    unplug
    sleep 2
    [ "$(bridge_count)" -eq 1 ] || { show_bridges; fail "plug $round: the bridge did not wait through the unplug"; }
done
plug
sleep 3
bridge_of "$drummer_uid" || { show_bridges; fail "after the last plug: not exactly one bridge, drummer's"; }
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
stop_kit
finish
