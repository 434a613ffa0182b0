# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the system scenarios, which run as root in the booted Debian system
# (see README.md here): the package, the seat login, the subscriber, and what
# the user managers and the journal say.
#
# The harness's guest library gives the rest: fail/finish, wait_until/wait_for,
# the kits and plugging them (plug_usb_kit, unplug, plug, stop_kit), step, and
# the raw dumper's event lines (ev, note_on, note_off, check_raw).
guest_dir=/run/qd
# shellcheck source=../harness/guest/guest_lib.sh
. /run/qd/guest_lib.sh
export PATH=/run/qd/bin:$PATH
# Plain text from systemd's tools, for the logs.
export SYSTEMD_COLORS=0 SYSTEMD_URLIFY=0
drummer_uid=$(id -u drummer)
other_uid=$(id -u other)

# Every line of a command's output, indented, for the log; the command's status.
show() {
    echo "\$ $*"
    "$@" 2>&1 | sed 's/^/    /'
    return "${PIPESTATUS[0]}"
}

install_package() {
    step "dpkg -i $(basename /run/qd/quorvelle-drums_*.deb)"
    show dpkg -i /run/qd/quorvelle-drums_*.deb || give_up "the package did not install"
}

# give_up WHY: a failed check the rest of the scenario stands on; shows what the
# journal says of quorvelle and ends the scenario.
give_up() {
    fail "$1"
    show journalctl --no-pager -o short-monotonic --grep quorvelle
    finish
}

# ---------------------------------------------------------------------------
# The seat

seat_user() {
    local session
    session=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null) && [ -n "$session" ] &&
        loginctl show-session "$session" -p Name --value
}

# as_user UID COMMAND...: runs it as that user, with the user's manager and bus
# at hand, and without a login of its own (systemctl --user -M USER@ opens a
# PAM session and a transient unit for every call: the actions a user would take
# go that way in the scenarios, the many looks at a unit go this way).
as_user() {
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$(id -g "$uid")" --init-groups \
        env XDG_RUNTIME_DIR="/run/user/$uid" DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" "$@"
}
user_ctl() {
    local uid=$1
    shift
    as_user "$uid" systemctl --user "$@"
}

# user_manager_up UID: that user's manager has finished starting.
user_manager_up() {
    case $(user_ctl "$1" is-system-running 2>/dev/null) in
    running | degraded) return 0 ;;
    *) return 1 ;;
    esac
}

# Logs drummer in on tty1 (getty autologin, as at a real seat) and waits for the
# session to be the seat's active one and the user manager to be up.
login_drummer() {
    step "drummer logs in on tty1"
    systemctl start getty@tty1.service
    wait_until 60 eval '[ "$(seat_user)" = drummer ]' ||
        { show loginctl list-sessions; broken "drummer's session never became the seat's active one"; }
    wait_until 60 user_manager_up "$drummer_uid" ||
        { show user_ctl "$drummer_uid" list-jobs; broken "drummer's user manager did not come up"; }
    show loginctl list-sessions --no-legend
}

# Ends drummer's session; without linger its user manager goes too.
logout_drummer() {
    step "drummer logs out"
    systemctl stop getty@tty1.service
    loginctl terminate-user drummer 2>/dev/null
    wait_until 60 eval '! systemctl -q is-active "user@$drummer_uid.service"' ||
        { show loginctl list-sessions; fail "drummer's user manager did not stop"; finish; }
}

# close_kit KEY: from the next plug on, that kit's joystick node is mode 0000
# and nobody's through uaccess: a link that is there and a node that no bridge
# may open, as where joysticks are not readable by all.  open_kit undoes it,
# from the next plug on.
close_kit() {
    mkdir -p /run/udev/rules.d
    cat >/run/udev/rules.d/72-qd-test-closed.rules <<RULES
SUBSYSTEM=="input", KERNEL=="js[0-9]*", ENV{ID_SERIAL}=="$(kit_id_serial "$1")", MODE="0000", TAG-="uaccess"
RULES
    show cat /run/udev/rules.d/72-qd-test-closed.rules
    udevadm control --reload
}
open_kit() {
    rm -f /run/udev/rules.d/72-qd-test-closed.rules
    udevadm control --reload
}

# bridge_lines [UID]: what the bridges (that user's) wrote, found by the
# identifier that their service manager gave their output: journald keeps that
# even for a bridge that exited before it could tell whose unit it was in, as
# one that cannot open the kit does at once.
bridge_lines() {
    journalctl --no-pager -o cat SYSLOG_IDENTIFIER=quorvelle-drums ${1:+"_UID=$1"}
}

# cannot_open JOURNAL: how many times the bridge said it could not open the
# kit's link, in what the command JOURNAL prints.
cannot_open() { "$1" | grep -c "^Cannot open $link: "; }

# gives_up LABEL PROPERTY JOURNAL: plugs in the kit, closed (close_kit): the
# unit whose properties the command `PROPERTY NAME` prints, and whose journal
# the command JOURNAL, fails within a minute, after as many tries as its start
# limit allows, and stays failed, trying no more.  (Its Result= stays that of
# the last try on systemd 252, so the tries are what tell.)
gives_up() {
    local label=$1 property=$2 journal=$3 before tries burst
    before=$(cannot_open "$journal")
    plug
    show ls -l "$(readlink -f "$link")"
    show getfacl -p "$(readlink -f "$link")"
    wait_until 60 eval '[ "$($property ActiveState)" = failed ]' ||
        { fail "$label did not give up within 60 s of the plug"; return; }
    # Long enough for more tries, had it not given up, and for the journal to
    # have the last try's line: the unit can be failed before that is in.
    sleep 8
    tries=$(($(cannot_open "$journal") - before))
    burst=$($property StartLimitBurst)
    echo "$label: $tries tries; its start limit: $burst"
    [ "$($property ActiveState)" = failed ] || fail "$label did not stay failed"
    [ "$tries" -eq "$burst" ] || fail "$label tried $tries times, not the $burst its start limit allows"
}

# refuses_start LABEL JOURNAL START_COMMAND...: the unit's start limit still
# refuses a start, which runs nothing (no try in what the command JOURNAL
# prints): the replug that follows shows that a plug starts it all the same.
refuses_start() {
    local label=$1 journal=$2 before
    shift 2
    before=$(cannot_open "$journal")
    show "$@" && fail "$label started although its start limit was reached: the replug shows nothing"
    sleep 5
    [ "$(cannot_open "$journal")" -eq "$before" ] || fail "$label tried again, its start limit notwithstanding"
}

# ---------------------------------------------------------------------------
# Bridges, units, journal

# bridges: "PID UID USER" of each running bridge, one a line.  By its binary:
# the connector's name is the bridge's too once the kernel cuts it to 15.
bridges() {
    ps -o pid=,uid=,user= -C quorvelle-drums | while read -r pid uid user; do
        case $(readlink "/proc/$pid/exe") in
        */quorvelle-drums | */"quorvelle-drums (deleted)") echo "$pid $uid $user" ;;
        esac
    done
}
bridge_count() { bridges | grep -c .; }

# bridge_of UID: true when exactly one bridge runs, as that user.
bridge_of() { [ "$(bridges | awk '{print $2}')" = "$1" ]; }

show_bridges() {
    echo "\$ ps -o pid,uid,user,group,supgrp,args -C quorvelle-drums"
    ps -o pid,uid,user,group,supgrp,args -C quorvelle-drums | sed 's/^/    /'
}

# user_unit UID PROPERTY: a property of that user's quorvelle-drums.service.
user_unit() { user_ctl "$1" show quorvelle-drums.service -p "$2" --value; }
system_unit() { systemctl show quorvelle-drums-headless.service -p "$1" --value; }

show_user_unit() {
    show user_ctl "$1" show quorvelle-drums.service \
        -p ActiveState -p SubState -p Result -p NRestarts -p ConditionResult -p ExecMainStatus -p MainPID
}

# no_failed_units UID: that user's manager has no failed unit.
no_failed_units() {
    local failed
    failed=$(user_ctl "$1" list-units --failed --plain --no-legend)
    [ -z "$failed" ] && return 0
    echo "$failed" | sed 's/^/    /'
    return 1
}

# user_journal UID: what the user's bridge and manager logged about the unit.
user_journal() {
    journalctl --no-pager -o "${2:-cat}" _UID="$1" _SYSTEMD_USER_UNIT=quorvelle-drums.service + \
        _UID="$1" USER_UNIT=quorvelle-drums.service
}

# The bridge's announce line, for the client the subscriber found.
announce_re() { echo "^Opened \"$bridge_name\" \[${B%:*}:0\]\$"; }

# How the units run the bridge, as qd-sched prints it: the headless unit's
# SCHED_FIFO 49, what RealtimeKit grants the user's bridge (SCHED_RR 20 with
# SCHED_RESET_ON_FORK), and the user's bridge where nothing grants it; each
# with its unit's RLIMIT_RTTIME (the headless unit's 5 s, 10 s hard; the user
# unit's 100 ms, 200 ms hard, within what rtkit accepts).
# shellcheck disable=SC2034 # for the scenarios
headless_sched="policy=fifo priority=49 reset_on_fork=1 rttime_us=5000000:10000000"
# shellcheck disable=SC2034 # for the scenarios
rtkit_sched="policy=rr priority=20 reset_on_fork=1 rttime_us=100000:200000"
# shellcheck disable=SC2034 # for the scenarios
plain_sched="policy=other priority=0 reset_on_fork=0 rttime_us=100000:200000"

# check_sched PID WANT LABEL: that process is scheduled as WANT says; chrt's
# view of it goes to the log.
check_sched() {
    local got
    show chrt -p "$1"
    got=$(qd-sched "$1")
    echo "qd-sched: $got"
    [ "$got" = "$2" ] || fail "$3 runs with $got, not $2"
}

# no_rt_lines UID: the lines in which that user's unit said it got no real-time scheduling.
no_rt_lines() { bridge_lines "$1" | grep -c '^No real-time scheduling'; }

# ---------------------------------------------------------------------------
# The journal, the sequencer and FluidSynth, as the scenarios ask them

# journal_cursor: where the journal ends now, for journalctl --after-cursor.
journal_cursor() { journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }

# journal_time EXTENDED_REGEX JOURNALCTL_ARG...: the monotonic time (seconds
# since the kernel started) of this boot's first line that matches, among those
# journalctl selects with the arguments; nothing when none does.
journal_time() {
    local re=$1
    shift
    journalctl -b 0 --no-pager -q -o short-monotonic "$@" |
        grep -Em1 -- "$re" | sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p'
}

# unit_client UNIT: the sequencer client of that system unit's main process.
unit_client() { seq_client_of "$(systemctl show -p MainPID --value "$1")"; }

# pipewire_up: PipeWire and WirePlumber run in drummer's session, started as
# a desktop's first sound client starts them: the socket starts PipeWire,
# which brings WirePlumber.
pipewire_up() {
    as_user "$drummer_uid" pw-cli info 0 >/dev/null
    wait_until 30 eval 'user_ctl "$drummer_uid" -q is-active pipewire.service &&
            user_ctl "$drummer_uid" -q is-active wireplumber.service' ||
        fail "PipeWire and WirePlumber are not both running for drummer"
}

# sounds_on_hits LABEL WHERE LOUD [RECORDER]: the synth heard through RECORDER
# (default loudest, the loopback card; called as loudest is, from WHERE): under
# 100 at its loudest in a second with no hit, at least LOUD with kick, snare,
# kick and snare.  Sets first_hit, the uptime (in hundredths of a second) at
# the first hit.
sounds_on_hits() {
    local quiet loud recorder=${4:-loudest}
    quiet=$("$recorder" 2)
    # shellcheck disable=SC2034 # read by the scenario
    first_hit=$(($(uptime_cs) + 100))
    loud=$("$recorder" 4 4 2 4 2)
    echo "$2's loudest sample ($1): $quiet in a second of quiet, $loud with kick and snare"
    [ "$quiet" -lt 100 ] || fail "the synth sounds with no pad hit ($1)"
    [ "$loud" -ge "$3" ] || fail "the synth does not sound when the pads are hit ($1)"
}

# fluid_ask LABEL FIFO COMMAND LAST_RE JOURNALCTL_MATCH...: writes the command
# to FluidSynth's command pipe, as root, and waits (30 s at most) for its
# answer in the journal FluidSynth writes to (the matches select it), up to a
# line that matches the extended regular expression LAST_RE: what came since
# the command is then in /tmp/fluid.said.
fluid_ask() {
    local label=$1 fifo=$2 command=$3 last=$4 cursor
    shift 4
    cursor=$(journal_cursor)
    timeout 10 sh -c 'echo "$1" >"$2"' sh "$command" "$fifo" ||
        { fail "cannot write to FluidSynth's pipe $fifo ($label)"; return 1; }
    wait_until 30 fluid_said "$cursor" "$last" "$@" ||
        { sed 's/^/    /' /tmp/fluid.said; fail "FluidSynth did not answer '$command' ($label)"; return 1; }
}

fluid_said() {
    local cursor=$1 last=$2
    shift 2
    journal_since "$cursor" "$@" >/tmp/fluid.said
    grep -Eq -- "$last" /tmp/fluid.said
}

# fluid_drum_channel LABEL FIFO JOURNALCTL_MATCH...: asks FluidSynth what each
# channel plays, in the journal the matches select; fails unless channel 1 has
# the drum kit (drum_kit_on_channel_1, which sets fluid_channel0).
fluid_drum_channel() {
    local label=$1 fifo=$2
    shift 2
    fluid_channel0=
    fluid_ask "$label" "$fifo" "channels -verbose" '^(> )?chan 15,' "$@" || return 1
    drum_kit_on_channel_1 /tmp/fluid.said "$label"
}

# loudest SECONDS [BUTTON...]: records what the loopback card (snd-aloop)
# plays, from its other end, for that long while hitting those pads of the
# kit, half a second apart from a second in; prints the loudest sample.
loudest() {
    local seconds=$1 button
    shift
    arecord -q -D plughw:Loopback,1,0 -f S16_LE -c 1 -r 48000 -t raw -d "$seconds" /tmp/sound.raw &
    sleep 1
    for button in "$@"; do
        echo "hit $button" >&4
        sleep 0.5
    done
    wait $!
    od -An -v -td2 -w2 /tmp/sound.raw | awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'
}

# ---------------------------------------------------------------------------
# The subscriber: the VM tier's raw dumper, run by root, which may subscribe to
# any user's port.

# subscribe: waits for the bridge's port by name and subscribes; sets B and D
# as the VM tier's start_bridge does.  The bridge was started by systemd, so
# its set-up messages may or may not have arrived: what came in the first second
# starts /tmp/want, and the checks are of what comes after.
subscribe() {
    qd-seq-dump -w 30 "$bridge_name" >/tmp/raw 2>/tmp/raw.err &
    dump_pid=$!
    wait_for /tmp/raw.err '^subscribed' 35 || { cat /tmp/raw.err; fail "no bridge port to subscribe to"; return 1; }
    subscribed
    echo "subscribed: the bridge is $B"
}

# subscribed: once the dumper has subscribed, sets B and D from what it said;
# what came in within a second starts /tmp/want, and the checks are of what
# comes after (the bridge's set-up, or hits sent before it read the kit).
subscribed() {
    # shellcheck disable=SC2046 # its words: subscribed BRIDGE to DUMPER
    set -- $(cat /tmp/raw.err)
    B=$2 D=$4
    sleep 1
    cp /tmp/raw /tmp/want
    shown=$(wc -l </tmp/raw)
}

unsubscribe() {
    kill "$dump_pid" 2>/dev/null
    wait "$dump_pid" 2>/dev/null
}

# Prints what the subscriber received since last shown.
show_raw() {
    tail -n +$((shown + 1)) /tmp/raw | sed 's/^/    subscriber: /'
    shown=$(wc -l </tmp/raw)
}

# The sequencer's notice to the subscriber that the bridge's port went away: a
# PORT_UNSUBSCRIBED event from the system's announce port, whose data are the
# two addresses.
port_gone() {
    printf 'type=67 flags=0x00 tag=0 queue=253 time=0.000000000 source=0:1 dest=%s data=%02x%02x%02x%02x0000000000000000\n' \
        "$D" "${B%:*}" "${B#*:}" "${D%:*}" "${D#*:}"
}

# expect LABEL: what /tmp/want adds must be what the subscriber received, in
# order, and nothing else; after a mismatch the next check starts afresh.
expect() {
    local before=$failures
    check_raw /tmp/want "$1"
    [ "$failures" -eq "$before" ] || cp /tmp/raw /tmp/want
    show_raw
}

# replug LABEL: unplugs the kit and plugs it in again; the subscriber must then
# get the kit's initial state, as on any plug.
replug() {
    unplug
    plug
    initial_state >>/tmp/want
    expect "$1"
}

# play BUTTON NOTE: a hit on that pad must reach the subscriber as its note.
play() {
    echo "hit $1" >&4
    { note_on "$2"; note_off "$2"; } >>/tmp/want
    expect "a hit on button $1"
}

# ---------------------------------------------------------------------------
# What a plug costs: figures for the log, never checks (no timed tests)

# The CPU time, in microseconds, that other's user manager and everything it
# runs have used so far.
other_cpu_us() {
    sed -n 's/^usage_usec //p' "/sys/fs/cgroup/user.slice/user-$other_uid.slice/user@$other_uid.service/cpu.stat"
}

# Microseconds, by the clock, and a number of them in seconds for the log.
now_us() { echo "${EPOCHREALTIME/./}"; }
in_s() { printf '%d.%02d' $(($1 / 1000000)) $(($1 % 1000000 / 10000)); }

# time_plug: with drummer at the seat, his bridge not running and the kit
# unplugged, plugs the kit in, with a subscriber already waiting for the
# bridge's port, and once it has subscribed hits the blue pad every half second
# until the subscriber gets its note.  Prints the time from the plug to that
# first note, and the CPU that other's lingering manager spent on the plug: from
# before it to when that manager has ended the unit's start job and the unit's
# processes are gone.
# Leaves the bridge running, subscribed to, and the kit plugged in.
time_plug() {
    local cursor cpu0 cpu1 t0 now next took=
    # shellcheck disable=SC2034 # read in the eval below
    local unit_cgroup=/sys/fs/cgroup/user.slice/user-$other_uid.slice/user@$other_uid.service/app.slice/quorvelle-drums.service
    # shellcheck disable=SC2034 # read in the eval below
    cursor=$(journal_cursor)
    cpu0=$(other_cpu_us)
    qd-seq-dump -w 120 "$bridge_name" >/tmp/raw 2>/tmp/raw.err &
    dump_pid=$!
    step "timed plug"
    t0=$(now_us)
    echo plug >&4
    plugs=$((plugs + 1))
    next=$t0
    while now=$(now_us) && [ $((now - t0)) -lt 90000000 ]; do
        if grep -q '^type=6 .* note=46 velocity=127 ' /tmp/raw; then
            took=$((now - t0))
            break
        fi
        # Hits only once the host has the kit (a report written before that
        # ends the gadget) and the port is there: the bridge opens the kit
        # right after, and until something reads the kit each hit holds up
        # the gadget.
        if [ "$now" -ge "$next" ] && test -L "$link" && grep -q '^subscribed' /tmp/raw.err; then
            echo "hit 0" >&4
            next=$((now + 500000))
        fi
        nap
    done
    wait_link
    # Each job's end is logged with JOB_TYPE= among its fields.
    wait_until 60 eval 'journal_since "$cursor" _UID="$other_uid" \
            USER_UNIT=quorvelle-drums.service JOB_TYPE=start | grep -q . && test ! -d "$unit_cgroup"' ||
        echo "other's manager did not end the unit's start job within 60 s"
    cpu1=$(other_cpu_us)
    if [ -n "$took" ]; then
        echo "timing: plug to first note $(in_s "$took") s"
    else
        fail "no note from the bridge within 90 s of the plug"
    fi
    echo "timing: other's lingering manager spent $(in_s $((cpu1 - cpu0))) s of CPU on the plug"
    subscribed
}

# ---------------------------------------------------------------------------
# A scenario over more than one boot

# A kit plugged in at power-on: with coldplug_kit KIT, from the next boot on,
# a unit on the root disk plugs that kit in before udevd starts and before
# udev's coldplug (systemd-udev-trigger.service), as the kernel finds a kit
# that was plugged in at power-on.  Its commands go to the pipe /run/qd-kit.in,
# which it holds open itself, so that it lives on with nobody writing; its
# output is /run/qd-kit.out.  take_coldplugged_kit KIT then drives it as
# plug_usb_kit does one it plugged in itself (unplug, plug, and qd-gadget's
# commands on file descriptor 4); stop_kit does not apply.
coldplug_kit() {
    install -D -m 755 /run/qd/bin/qd-gadget /usr/local/lib/qd/qd-gadget
    cat >/etc/systemd/system/qd-coldplug-kit.service <<UNIT
[Unit]
Description=The test's USB drum kit ($1), plugged in at power-on
DefaultDependencies=no
Wants=sys-kernel-config.mount
After=sys-kernel-config.mount
Before=systemd-udevd.service systemd-udev-trigger.service shutdown.target
Conflicts=shutdown.target

[Service]
ExecStartPre=/sbin/modprobe -a dummy_hcd libcomposite usb_f_hid
ExecStartPre=/bin/rm -f /run/qd-kit.in /run/qd-kit.out
ExecStartPre=/usr/bin/mkfifo -m 600 /run/qd-kit.in
ExecStart=/bin/sh -c 'exec /usr/local/lib/qd/qd-gadget $1 <>/run/qd-kit.in >/run/qd-kit.out 2>&1'
# Started once the kit is on the bus, so that the coldplug finds it.
ExecStartPost=/usr/bin/timeout 10 /bin/sh -c 'until grep -qx plugged /run/qd-kit.out; do sleep 0.1; done'

[Install]
WantedBy=sysinit.target
UNIT
    show systemctl enable qd-coldplug-kit.service
}
take_coldplugged_kit() {
    step "the $1 kit, plugged in at power-on"
    link=$(kit_link "$1") || broken "no kit $1"
    show systemctl show qd-coldplug-kit.service -p ActiveState -p ExecMainStartTimestampMonotonic
    [ "$(systemctl show qd-coldplug-kit.service -p ActiveState --value)" = active ] ||
        { show journalctl -b 0 --no-pager -u qd-coldplug-kit.service; broken "the kit was not plugged in at power-on"; }
    ln -sf /run/qd-kit.out /tmp/gadget.out
    exec 4>/run/qd-kit.in
    plugs=1
    wait_link
}

# watch_announcements: from the next boot on, a unit logs every announcement of
# the sequencer (clients and ports that come and go), one journal line each,
# stamped by the journal: qd-seq-dump on the system's announce port 0:1.  Its
# lines for a client's ports starting: announced_port_start CLIENT.
watch_announcements() {
    install -D -m 755 /run/qd/bin/qd-seq-dump /usr/local/lib/qd/qd-seq-dump
    cat >/etc/systemd/system/qd-seq-announcements.service <<'UNIT'
[Unit]
Description=The test's log of the sequencer's announcements
Before=quorvelle-drums-headless.service quorvelle-drums-synth-headless.service quorvelle-drums-connect-headless.service

[Service]
ExecStartPre=/sbin/modprobe snd-seq
ExecStart=/usr/local/lib/qd/qd-seq-dump -w 60 0:1

[Install]
WantedBy=multi-user.target
UNIT
    show systemctl enable qd-seq-announcements.service
}
# The announcement that a port of client CLIENT started (SND_SEQ_EVENT_PORT_START,
# its data the port's address), as the watcher logs it: an extended regular expression.
announced_port_start() { printf 'type=63 .* data=%02x' "$1"; }

# next_boot: ends this boot's part of the scenario; the machine reboots and the
# scenario runs again from the top with QD_BOOT one higher (qd-scenario).  What
# the next boot needs has to be on the root disk.  A failed check ends the
# scenario here instead.
next_boot() {
    [ "$failures" -eq 0 ] || finish
    step "reboot"
    # shellcheck disable=SC2154 # status.sh, through guest_lib.sh
    exit "$status_reboot"
}

# ---------------------------------------------------------------------------
# The journal since a point, the sequencer's connections, network listeners

# journal_since CURSOR MATCH...: the messages logged after that cursor that the
# journalctl matches select, one a line.
journal_since() {
    local cursor=$1
    shift
    journalctl --no-pager -q -o cat --after-cursor="$cursor" "$@"
}

# unit_pid UID UNIT: the main process of that user's unit, if it runs.
unit_pid() {
    local pid
    pid=$(user_ctl "$1" show "$2" -p MainPID --value)
    [ "${pid:-0}" != 0 ] && echo "$pid"
}

# listeners_of UID: the lines of `ss -ltunp` for listening sockets that a
# process of that user holds.
listeners_of() {
    local line pid
    ss -Hltunp | while read -r line; do
        for pid in $(echo "$line" | grep -o 'pid=[0-9]*' | cut -d= -f2); do
            if [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" = "$1" ]; then
                echo "$line"
                break
            fi
        done
    done
}

# synth_channel_1 UID FIFO UNIT LABEL: fluid_drum_channel for that user's
# synth, its answer in that user's journal.
synth_channel_1() { fluid_drum_channel "$4" "$2" _UID="$1" _SYSTEMD_USER_UNIT="$3"; }
