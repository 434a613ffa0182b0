# shellcheck shell=bash
# SPDX-License-Identifier: MIT
#: packages: rtkit
#: alone: rtkit grants nothing on a machine too busy for its canary
# The user's bridge and real-time scheduling.
#
# Without RealtimeKit (the image has none): drummer's bridge starts on the plug
# and plays as ever, at normal priority, and its unit says why in one journal
# line, not failed.  Then RealtimeKit is installed as a Debian desktop has it
# beside PipeWire (pipewire-bin recommends rtkit): the .debs that
# tests/harness/host/image-debs fetched for this release, in /run/qd/extra.  After a
# restart the unit gets the bridge SCHED_RR 20 with SCHED_RESET_ON_FORK through
# rtkit, and keeps it over an unplug and replug (the same process); a restart
# asks again and gets it again.  It plays all along.
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

as_drummer_ctl() { show systemctl --user -M drummer@ "$@"; }

# new_bridge OLD_PID: waits for drummer's bridge, other than OLD_PID, and
# subscribes to it; sets bridge.
bridge_pid() { bridges | awk '{print $1}'; }
new_bridge() {
    # shellcheck disable=SC2034 # read in the eval below
    local old=$1
    wait_until 30 eval 'bridge_of "$drummer_uid" && [ "$(bridge_pid)" != "$old" ]' ||
        give_up "no new bridge of drummer's"
    bridge=$(bridge_pid)
    show_bridges
    subscribe
}

install_package
login_drummer
plug_usb_kit harmonix

step "no RealtimeKit: the bridge plays at normal priority and says why, once"
wait_until 60 bridge_of "$drummer_uid" || give_up "no bridge of drummer's on plug"
new_bridge 0
check_sched "$bridge" "$plain_sched" "drummer's bridge without RealtimeKit"
play 0 46
wait_until 10 eval '[ "$(no_rt_lines "$drummer_uid")" -ge 1 ]' ||
    fail "no journal line says that the bridge got no real-time scheduling"
show user_journal "$drummer_uid" short-monotonic
[ "$(no_rt_lines "$drummer_uid")" -eq 1 ] || fail "not one line about real-time scheduling for one start"
show_user_unit "$drummer_uid"
[ "$(user_unit "$drummer_uid" ActiveState)" = active ] || fail "drummer's unit is not active"
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
unsubscribe

step "RealtimeKit installed, as beside a desktop's PipeWire"
mapfile -t debs < <(ls /run/qd/extra/*.deb 2>/dev/null)
[ ${#debs[@]} -gt 0 ] || broken "no .debs in /run/qd/extra: run with tests/harness/host/image-debs rtkit"
show dpkg -i "${debs[@]}" || give_up "RealtimeKit did not install"
before=$(no_rt_lines "$drummer_uid")
as_drummer_ctl restart quorvelle-drums.service
new_bridge "$bridge"
# The request runs just after the start: its answer is in by the time the
# manager has run it.
wait_until 10 eval '[ "$(user_unit "$drummer_uid" SubState)" = running ]' || fail "drummer's unit is not running"
check_sched "$bridge" "$rtkit_sched" "drummer's bridge through RealtimeKit"
play 1 49
show journalctl --no-pager -o short-monotonic -u rtkit-daemon.service

step "over an unplug and a replug: the same bridge, still real-time"
replug "the kit's state after replug, on the same client"
play 2 40
[ "$(bridge_pid)" = "$bridge" ] || fail "the bridge was replaced over the replug"
check_sched "$bridge" "$rtkit_sched" "drummer's bridge after a replug"
unsubscribe

step "restarted: a new bridge, real-time again"
as_drummer_ctl restart quorvelle-drums.service
new_bridge "$bridge"
wait_until 10 eval '[ "$(user_unit "$drummer_uid" SubState)" = running ]' || fail "drummer's unit is not running"
check_sched "$bridge" "$rtkit_sched" "drummer's bridge after a restart"
play 4 36
[ "$(no_rt_lines "$drummer_uid")" -eq "$before" ] || fail "the unit said it got no real-time scheduling with RealtimeKit there"
show user_journal "$drummer_uid" short-monotonic
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
unsubscribe
as_drummer_ctl stop quorvelle-drums.service
stop_kit
finish
