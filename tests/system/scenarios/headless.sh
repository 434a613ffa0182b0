# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# The headless system unit, then purging the package with bridges running.
#
# Nobody logged in: one command, systemctl enable --now, with no kit yet, fails
# nothing; plugging the kit in starts a bridge under a user of its own (neither
# root nor a login user), real-time as the unit asks (SCHED_FIFO 49, as chrt
# -p shows it, beside the sandbox's RestrictRealtime=), that plays; it lives
# through an unplug, and once stopped, the next plug starts it again, real-time
# again.  It plays on when the kit comes back on another js node, and it cannot
# read a keyboard.  Plugged in with a node it may not open, its unit gives up
# after a few tries, and the next plug starts it at once.  With it enabled,
# drummer's own unit stands aside at login.
#
# Then drummer's bridge, the headless one and one started by hand in a terminal
# all run, and the user unit is enabled both by drummer and for every user:
# dpkg --purge ends every bridge cleanly and leaves the system's files as they
# were before the install.
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

# snapshot FILE: every path under the folders a package and its units touch,
# with type, mode, owner and link target; not what the system rewrites by itself
# (journal, sessions and logins, the device database, systemd's registry of
# dynamic users, this scenario's own files).
snapshot() {
    find /etc /usr /var/lib/systemd /var/lib/dpkg/info /run -xdev \
        \( -path /run/qd -o -path /run/log -o -path /run/udev -o -path /run/user \
        -o -path /run/systemd/journal -o -path /run/systemd/sessions -o -path /run/systemd/users \
        -o -path /run/systemd/seats -o -path /run/systemd/inhibit -o -path /run/systemd/units \
        -o -path /run/systemd/propagate -o -path /run/credentials -o -path /run/systemd/transient \
        -o -path /run/motd.dynamic -o -path /run/systemd/dynamic-uid \
        -o -path /var/lib/systemd/random-seed -o -path /etc/ld.so.cache \) -prune -o \
        -printf '%p %y %m %u:%g %l\n' | LC_ALL=C sort >"$1"
}
# in_sandbox_of PID [GROUP] COMMAND...: runs the command as that process would:
# in its cgroup (its unit's device rules), in its namespaces, as its user with
# its groups, read from /proc as systemd gave them, and no capabilities; GROUP,
# when not empty, is added to the groups.
in_sandbox_of() {
    local pid=$1 extra=$2 uid gid groups cgroup set_groups
    shift 2
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
    gid=$(awk '/^Gid:/ { print $2 }' "/proc/$pid/status")
    groups=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$pid/status" | xargs | tr ' ' ,)
    [ -z "$extra" ] || groups=${groups:+$groups,}$(getent group "$extra" | cut -d: -f3)
    set_groups=--clear-groups
    [ -z "$groups" ] || set_groups=--groups=$groups
    cgroup=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    (
        echo "$BASHPID" >"/sys/fs/cgroup$cgroup/cgroup.procs" || exit 125
        exec nsenter --target "$pid" --all setpriv --reuid="$uid" --regid="$gid" "$set_groups" \
            --inh-caps=-all --bounding-set=-all --no-new-privs -- "$@"
    )
}

# opens PID [GROUP] NODE: that process, as above, can open the node for reading.
opens() {
    in_sandbox_of "$1" "$2" sh -c 'test -c "$1" || { echo "no $1 here"; exit 125; }; exec 3<"$1"' sh "$3"
}

snapshot /tmp/before
install_package

step "systemctl enable --now quorvelle-drums-headless.service, nobody logged in, no kit"
[ -z "$(seat_user)" ] || fail "someone is at the seat"
show systemctl enable --now quorvelle-drums-headless.service
show systemctl show quorvelle-drums-headless.service -p ActiveState -p Result -p ConditionResult -p UnitFileState
[ "$(system_unit UnitFileState)" = enabled ] || fail "the headless unit is not enabled"
[ "$(system_unit ActiveState)" = inactive ] || fail "without a kit the headless unit is not inactive"
[ -z "$(systemctl list-units --failed --plain --no-legend)" ] || { show systemctl --failed; fail "failed system units"; }

step "systemd-analyze security quorvelle-drums-headless.service"
systemd-analyze security --no-pager quorvelle-drums-headless.service 2>&1

plug_usb_kit harmonix
wait_until 30 eval '[ "$(bridge_count)" -eq 1 ]' || give_up "not exactly one bridge on plug"
show_bridges
read -r bridge uid user < <(bridges)
[ "$(system_unit MainPID)" = "$bridge" ] || fail "the bridge is not the headless unit's main process"
[ "${uid:-0}" -ge 61184 ] && [ "${uid:-0}" -le 65519 ] || fail "the bridge runs as $user ($uid), not as a dynamic user"
show grep -E '^(Uid|Gid|Groups|CapEff|NoNewPrivs)' "/proc/$bridge/status"
check_sched "$bridge" "$headless_sched" "the headless bridge"
subscribe
wait_until 10 eval 'journalctl -o cat -u quorvelle-drums-headless.service | grep -Eq "$(announce_re)"' ||
    fail "the headless unit's journal has no announce line for $B"
# shellcheck disable=SC2086 # two words each: button, note
for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do play $pad; done
first_node=$(readlink -f "$link")
unplug
wait_until 10 eval 'journalctl -o cat -u quorvelle-drums-headless.service | grep -qx "Drum controller disconnected"' ||
    fail "no disconnect line in the headless unit's journal"
step "a joystick takes the kit's node while it is unplugged"
modprobe uinput || broken "no uinput"
rm -f /tmp/joystick.in
mkfifo /tmp/joystick.in
# Not holding the kit's commands open, or the gadget would never see their end.
qd-kit </tmp/joystick.in >/tmp/joystick.out 2>&1 4>&- &
joystick_pid=$!
exec 5>/tmp/joystick.in
wait_for /tmp/joystick.out '^created ' 10 || { cat /tmp/joystick.out; give_up "no uinput joystick"; }
cat /tmp/joystick.out
plug
[ "$(readlink -f "$link")" != "$first_node" ] || fail "the kit came back on its old node $first_node"
initial_state >>/tmp/want
expect "the kit's state after replug on a new node, on the same client"
play 3 45
[ "$(system_unit MainPID)" = "$bridge" ] || fail "the headless bridge did not live through the replug"

step "the headless bridge's own sandbox and credentials: the kit yes, a keyboard no"
input_gid=$(getent group input | cut -d: -f3)
groups=$(awk '/^Groups:/ { $1 = ""; print }' "/proc/$bridge/status")
echo "input is group $input_gid; the bridge's groups:$groups"
case " $groups " in *" $input_gid "*) fail "the headless bridge is in the input group" ;; esac
keyboard=
for dev in /sys/class/input/event*; do
    udevadm info -q property "$dev" | grep -qx ID_INPUT_KEYBOARD=1 && { keyboard=/dev/input/${dev##*/}; break; }
done
if [ -z "$keyboard" ]; then
    show ls -l /dev/input
    fail "no keyboard to try"
else
    echo "the keyboard: $keyboard, $(cat "/sys/class/input/${keyboard#/dev/input/}/device/name")"
    show ls -l "$keyboard" "$(readlink -f "$link")"
    show opens "$bridge" "" "$(readlink -f "$link")" || fail "the headless bridge's sandbox cannot read the kit"
    show opens "$bridge" "" "$keyboard" && fail "the headless bridge's sandbox can read the keyboard $keyboard"
    # The sandbox lets it through to the permissions: with the input group it could.
    show opens "$bridge" input "$keyboard" || fail "the keyboard was out of reach for another reason than the group"
fi
show journalctl --no-pager -o short-monotonic -u quorvelle-drums-headless.service

step "stop the headless bridge with the red pad held, then plug the kit in again"
echo "press 2" >&4
note_on 40 >>/tmp/want
expect "red pad held"
show systemctl stop quorvelle-drums-headless.service
note_off 40 >>/tmp/want
port_gone >>/tmp/want
expect "the held pad's note-off on stop, then the port closes"
[ "$(system_unit Result)" = success ] || fail "the headless unit's result after stop is not success"
unsubscribe
unplug

step "a kit the headless bridge cannot open: its unit gives up, then a replug plays"
close_kit harmonix
headless_journal() { bridge_lines; }
gives_up "the headless unit" system_unit headless_journal
show systemctl show quorvelle-drums-headless.service -p ActiveState -p Result -p NRestarts
[ "$(bridge_count)" -eq 0 ] || { show_bridges; fail "a bridge runs though the kit cannot be opened"; }
refuses_start "the headless unit" headless_journal systemctl start quorvelle-drums-headless.service
open_kit
unplug
plug
wait_until 30 eval '[ "$(system_unit ActiveState)" = active ]' || fail "the headless unit did not start on plug"
show_bridges
check_sched "$(system_unit MainPID)" "$headless_sched" "the headless bridge, started again"
subscribe
play 0 46

step "with the headless unit enabled, drummer's unit stands aside"
login_drummer
show systemctl --user -M drummer@ start quorvelle-drums.service
show_user_unit "$drummer_uid"
[ "$(user_unit "$drummer_uid" ActiveState)" = inactive ] || fail "drummer's unit is not inactive beside the headless one"
[ "$(bridge_count)" -eq 1 ] || { show_bridges; fail "not exactly one bridge"; }
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
no_failed_units "$other_uid" || fail "other's manager has failed units"
unsubscribe

step "every kind of bridge running, every kind of enabling done, the red pad held"
show systemctl disable --now quorvelle-drums-headless.service
show systemctl --user -M drummer@ enable --now quorvelle-drums.service
# The purge is still worth trying without drummer's bridge, one bridge fewer.
bridges_up=3
if wait_until 30 bridge_of "$drummer_uid"; then
    subscribe
else
    fail "drummer's bridge did not start"
    bridges_up=2
fi
show systemctl --global enable quorvelle-drums.service
show systemctl enable --now quorvelle-drums-headless.service
runuser -u drummer -- quorvelle-drums >/tmp/by-hand.out 2>&1 &
by_hand=$!
wait_until 15 eval '[ "$(bridge_count)" -eq $bridges_up ]' || fail "not $bridges_up bridges"
show_bridges
show find /etc/systemd /home/drummer/.config/systemd \( -name 'quorvelle-drums*.service' -o -name '*quorvelle_drums*' \)
if [ $bridges_up -eq 3 ]; then
    echo "press 2" >&4
    note_on 40 >>/tmp/want
    expect "red pad held, through drummer's bridge"
fi

step "dpkg --purge quorvelle-drums"
show dpkg --purge quorvelle-drums || fail "dpkg --purge failed"
show dpkg-query -W -f '${db:Status-Status}\n' quorvelle-drums
# dpkg forgets a purged package, or keeps it as not-installed.
case $(dpkg-query -W -f '${db:Status-Status}' quorvelle-drums 2>/dev/null) in
"" | not-installed) ;;
*) fail "the package is still installed in some state" ;;
esac
wait_until 15 eval '[ "$(bridge_count)" -eq 0 ]' || { show_bridges; fail "bridges outlived the purge"; }
if [ $bridges_up -eq 3 ]; then
    { note_off 40; port_gone; } >>/tmp/want
    expect "drummer's bridge let the held pad go and closed its port"
    unsubscribe
fi
wait "$by_hand"
status=$?
show cat /tmp/by-hand.out
[ "$status" -eq 0 ] || fail "the bridge started by hand ended with status $status, not 0"
active=$( (systemctl list-units --plain --no-legend '*quorvelle*'
    user_ctl "$drummer_uid" list-units --plain --no-legend '*quorvelle*'
    user_ctl "$other_uid" list-units --plain --no-legend '*quorvelle*') | grep -w active)
[ -z "$active" ] || { echo "$active"; fail "units still active after purge"; }
show_user_unit "$drummer_uid"

logout_drummer
exec 5>&-
wait "$joystick_pid"
stop_kit
snapshot /tmp/after
step "what the purge left behind in the system"
diff /tmp/before /tmp/after || fail "the system's files differ from before the install (> is after the purge)"
step "in drummer's home (not the package's to clean)"
show find /home/drummer/.config/systemd -name '*quorvelle*'
finish
