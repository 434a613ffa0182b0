# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Upgrading the package while drummer plays, then removing it with bridges
# started every which way.
#
# Drummer at the seat, his bridge playing to a subscriber with a pad held:
# dpkg -i of the next version leaves that very bridge playing, the held pad's
# note-off comes on release, and no service manager (the system's, drummer's,
# lingering other's) is left holding the old units.  The new version runs from
# the bridge's next start: not after a replug, after a restart.  An upgrade
# starts no bridge that drummer stopped.
#
# Then dpkg -r stops every bridge of this PID namespace that runs the package's
# binary, whatever path it was started by (/bin, ./, the copy the upgrade
# deleted), and leaves alone a bridge in another PID namespace and a process
# that only has the bridge's name.
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

exe_of() { readlink "/proc/$1/exe"; }

# loaded_units: "MANAGER UNIT" for each of our units each manager has in memory
# (list-units loads nothing, so a unit listed here was loaded before the look).
loaded_units() {
    systemctl list-units --all --plain --no-legend '*quorvelle*' | awk '{ print "system", $1 }'
    for u in "$drummer_uid" "$other_uid"; do
        user_ctl "$u" list-units --all --plain --no-legend '*quorvelle*' | awk -v u="$u" '{ print u, $1 }'
    done
}

# stale_units: those loaded units whose manager says its unit file changed since.
stale_units() {
    local manager unit
    loaded_units | while read -r manager unit; do
        case $unit in *.service) ;; *) continue ;; esac
        if [ "$manager" = system ]; then
            systemctl show -p NeedDaemonReload --value "$unit"
        else
            user_ctl "$manager" show -p NeedDaemonReload --value "$unit"
        fi | grep -qx yes && echo "$manager $unit"
    done
}

install_package
old_version=$(dpkg-query -W -f '${Version}' quorvelle-drums)
login_drummer
plug_usb_kit harmonix
wait_until 30 bridge_of "$drummer_uid" || give_up "drummer's bridge did not start on plug"
bridge=$(user_unit "$drummer_uid" MainPID)
show_bridges
subscribe || give_up "no subscriber"
play 0 46

# Loaded before the upgrade, so that a manager that kept the old one can say so:
# the system's headless unit through a unit ordered after it, other's user unit
# through the kit's device unit, which wants it in every user manager.
systemd-run --quiet --unit=qd-hold -p After=quorvelle-drums-headless.service sleep infinity
wait_until 30 eval 'loaded_units | grep -x "$other_uid quorvelle-drums.service"' >/dev/null ||
    fail "other's manager never loaded the user unit"
step "our units in each manager before the upgrade"
loaded_units | sed 's/^/    /'
loaded_units | grep -x "system quorvelle-drums-headless.service" >/dev/null || fail "the system manager has not loaded the headless unit"

step "a bridge started by hand as /bin/quorvelle-drums, before the upgrade"
runuser -u drummer -- /bin/quorvelle-drums >/tmp/bin.out 2>&1 &
by_bin=$!
wait_until 15 eval '[ "$(bridge_count)" -eq 2 ]' || fail "the bridge started by hand did not start"

step "drummer holds the red pad"
echo "press 2" >&4
note_on 40 >>/tmp/want
expect "red pad held"

new_deb=$(echo /run/qd/next/quorvelle-drums_*.deb)
step "dpkg -i $(basename "$new_deb"), drummer playing"
show dpkg -i "$new_deb" || fail "the upgrade failed"
new_version=$(dpkg-query -W -f '${Version}' quorvelle-drums)
echo "installed: $old_version, then $new_version"
dpkg --compare-versions "$new_version" gt "$old_version" || fail "the upgrade did not install a newer version"
[ "$(user_unit "$drummer_uid" MainPID)" = "$bridge" ] || fail "drummer's bridge is not the same process after the upgrade"
[ "$(user_unit "$drummer_uid" ActiveState)" = active ] || fail "drummer's unit is not active after the upgrade"
show ls -l "/proc/$bridge/exe"
[ "$(exe_of "$bridge")" = "/usr/bin/quorvelle-drums (deleted)" ] || fail "drummer's bridge does not run the old, deleted binary"
# A user manager reloads on SIGHUP, a moment after dpkg is done.
wait_until 20 eval '[ -z "$(stale_units)" ]' || { stale_units; fail "managers left with old units (NeedDaemonReload)"; }
loaded_units | grep -x "$other_uid quorvelle-drums.service" >/dev/null || fail "other's manager dropped the user unit"
for u in "$drummer_uid" "$other_uid"; do
    show user_ctl "$u" show quorvelle-drums.service -p NeedDaemonReload -p ActiveState -p MainPID
done
show systemctl show quorvelle-drums-headless.service -p NeedDaemonReload -p ActiveState

step "the same bridge plays on: a hit, then the red pad let go"
play 1 49
echo "release 2" >&4
note_off 40 >>/tmp/want
expect "the red pad's note-off after the upgrade"

step "a replug keeps the old bridge"
unplug
plug
initial_state >>/tmp/want
expect "the kit's state after replug, on the same client"
play 4 36
[ "$(user_unit "$drummer_uid" MainPID)" = "$bridge" ] || fail "a replug restarted drummer's bridge"
[ "$(exe_of "$bridge")" = "/usr/bin/quorvelle-drums (deleted)" ] || fail "after a replug drummer's bridge is not the old one"

step "a restart runs the new version"
show systemctl --user -M drummer@ restart quorvelle-drums.service
port_gone >>/tmp/want
expect "the old bridge closes its port"
unsubscribe
wait_until 15 eval '[ "$(user_unit "$drummer_uid" ActiveState)" = active ]' || fail "drummer's unit is not active after restart"
restarted=$(user_unit "$drummer_uid" MainPID)
[ "$restarted" != "$bridge" ] || fail "drummer's bridge is still the old process"
[ "$(exe_of "$restarted")" = /usr/bin/quorvelle-drums ] || fail "the restarted bridge does not run the installed binary"
show_user_unit "$drummer_uid"
left=$(notes_on /tmp/raw)
[ -z "$left" ] || fail "notes left on at the subscriber: $left"

step "an upgrade leaves a bridge its user stopped stopped"
show systemctl --user -M drummer@ stop quorvelle-drums.service
[ "$(user_unit "$drummer_uid" ActiveState)" = inactive ] || fail "drummer's bridge did not stop"
show dpkg -i "$new_deb" || fail "the upgrade failed"
show udevadm settle
# A replayed plug would start it a moment after udev is done.
wait_until 10 eval '[ "$(user_unit "$drummer_uid" ActiveState)" != inactive ]' &&
    fail "the upgrade started the bridge drummer had stopped"
show_user_unit "$drummer_uid"
show systemctl --user -M drummer@ start quorvelle-drums.service
wait_until 15 eval '[ "$(user_unit "$drummer_uid" ActiveState)" = active ]' || fail "drummer's bridge did not start again"

step "more bridges: ./quorvelle-drums, one in a PID namespace of its own, a look-alike"
(cd /usr/bin && exec runuser -u drummer -- ./quorvelle-drums) >/tmp/dot.out 2>&1 &
by_dot=$!
unshare --pid --fork --mount-proc runuser -u drummer -- quorvelle-drums >/tmp/ns.out 2>&1 &
contained=$!
# Only the name: a command line that starts as the bridge's would.
bash -c 'exec -a quorvelle-drums sleep 1d' &
look_alike=$!
wait_until 15 eval '[ "$(bridge_count)" -eq 4 ]' || fail "not four bridges"
own_ns=$(readlink /proc/self/ns/pid)
in_ns=$(for p in $(bridges | cut -d" " -f1); do
    [ "$(readlink "/proc/$p/ns/pid")" = "$own_ns" ] || echo "$p"
done)
[ -n "$in_ns" ] || fail "no bridge in a PID namespace of its own"
echo "\$ ps -o pid,user,pidns,args: the bridges, plus the look-alike $look_alike"
ps -o pid,user,pidns,args -p "$(bridges | cut -d" " -f1 | paste -sd,),$look_alike" | sed 's/^/    /'
for p in $(bridges | cut -d" " -f1); do echo "    $p: $(exe_of "$p")"; done

step "dpkg -r quorvelle-drums"
show dpkg -r quorvelle-drums || fail "dpkg -r failed"
for job in "$by_bin /bin/quorvelle-drums, from before the upgrade" "$by_dot ./quorvelle-drums"; do
    # shellcheck disable=SC2086 # PID, then what it is
    set -- $job
    pid=$1
    shift
    wait_until 15 eval '! kill -0 "$pid" 2>/dev/null' || { fail "the bridge started as $* outlived dpkg -r"; continue; }
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || fail "the bridge started as $* ended with status $status, not 0"
done
show cat /tmp/bin.out /tmp/dot.out
wait_until 15 eval '[ "$(user_unit "$drummer_uid" ActiveState)" = inactive ]' || fail "drummer's unit is still active"
[ -n "$in_ns" ] && kill -0 "$in_ns" 2>/dev/null || fail "dpkg -r stopped the bridge in another PID namespace"
kill -0 "$look_alike" 2>/dev/null || fail "dpkg -r stopped a process that only has the bridge's name"
show_bridges

step "the bridge in its own PID namespace stops as usual"
[ -z "$in_ns" ] || kill -TERM "$in_ns" 2>/dev/null
wait "$contained"
status=$?
show cat /tmp/ns.out
[ "$status" -eq 0 ] || fail "the contained bridge ended with status $status, not 0"
kill "$look_alike" 2>/dev/null
[ "$(bridge_count)" -eq 0 ] || { show_bridges; fail "bridges left"; }
systemctl stop qd-hold.service
logout_drummer
stop_kit
finish
