# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# drummer has enabled the user unit.  Logging in with no kit skips it quietly:
# after 30 s no failed unit, no restart, no line said twice; plugging the kit in
# then starts the bridge, which plays.  Logging out ends it.  With a kit already
# plugged in (the other model) before drummer logs in, nobody's bridge runs
# until the login, and then it plays without a replug.
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

install_package
login_drummer
step "drummer enables the unit"
show systemctl --user -M drummer@ enable quorvelle-drums.service
show ls -l /home/drummer/.config/systemd/user/default.target.wants
[ "$(systemctl --user -M drummer@ is-enabled quorvelle-drums.service)" = enabled ] || fail "the unit did not enable"
logout_drummer

at_login=$(journal_cursor)
login_drummer
quiet_from=$(journal_cursor)
step "30 s logged in without a kit"
sleep 30
# Read before anything here asks drummer's manager: each systemctl -M opens a
# session of its own, which the journal tells of too.
quiet=$(journal_since "$quiet_from" -o short-monotonic)
show_user_unit "$drummer_uid"
[ "$(user_unit "$drummer_uid" ActiveState)" = inactive ] || fail "without a kit the unit is not inactive"
[ "$(user_unit "$drummer_uid" ConditionResult)" = no ] || fail "without a kit the unit was not skipped by its conditions"
[ "$(user_unit "$drummer_uid" NRestarts)" = 0 ] || fail "without a kit the unit restarted"
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
echo "what the journal says of quorvelle since the login:"
journal_since "$at_login" -o short-monotonic --grep quorvelle | sed 's/^/    /'
echo "and all it says in the 30 s since drummer's manager was up:"
echo "$quiet" | sed 's/^/    /'
# The messages alone, without time, host (its name has quorvelle in it) or
# process id.
messages=$(echo "$quiet" | sed 's/^\[[^]]*\] [^ ]* [^:]*: //')
! echo "$messages" | grep -qi quorvelle || fail "the journal went on about quorvelle while logged in without a kit"
# A unit starting over and over shows as the service managers' lines, or the
# bridge's, coming again; the desktop's own programs (PipeWire's, on Debian 13)
# say what they say at their start, some of it twice.
repeated=$(echo "$quiet" | grep -E '^\[[^]]*\] [^ ]* (systemd|quorvelle-drums)\[' |
    sed 's/^\[[^]]*\] [^ ]* [^:]*: //' | sort | uniq -d)
[ -z "$repeated" ] || { echo "$repeated" | sed 's/^/    /'; fail "lines repeated in the journal while logged in without a kit"; }

plug_usb_kit harmonix
wait_until 30 bridge_of "$drummer_uid" || give_up "no bridge of drummer's started on plug"
show_bridges
subscribe
play 0 46
play 2 40
show user_journal "$drummer_uid" short-monotonic
[ "$(user_unit "$drummer_uid" NRestarts)" = 0 ] || fail "the unit restarted"

logout_drummer
wait_until 15 eval '[ "$(bridge_count)" -eq 0 ]' || { show_bridges; fail "the bridge outlived drummer's session"; }
unsubscribe
unplug
stop_kit

step "the other kit plugged in before drummer logs in"
plug_usb_kit madcatz
sleep 5
[ "$(bridge_count)" -eq 0 ] || { show_bridges; fail "a bridge started with nobody at the seat"; }
show_user_unit "$other_uid"
no_failed_units "$other_uid" || fail "other's manager has failed units"
login_drummer
wait_until 30 bridge_of "$drummer_uid" || give_up "no bridge of drummer's started at login"
show_bridges
subscribe
play 1 49
play 4 36
[ "$plugs" -eq 1 ] || fail "the kit was plugged $plugs times"
show_user_unit "$drummer_uid"
show user_journal "$drummer_uid" short-monotonic
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
no_failed_units "$other_uid" || fail "other's manager has failed units"
unsubscribe
stop_kit
finish
