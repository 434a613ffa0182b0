# shellcheck shell=bash
# SPDX-License-Identifier: MIT
#: releases: 12 13
#: packages: fluidsynth fluid-soundfont-gm sudo iproute2
#: alone: FluidSynth plays to a card in real time
# The headless drum kit synth beside the headless bridge, on a system set up
# like a Raspberry Pi OS Lite board: pi the only user, in the audio group, no
# desktop sound, and a loopback card (snd-aloop, loaded at every boot) for the
# Pi's sound card.  Two boots.
#
# First boot: pi types README's two commands in a login shell.  FluidSynth
# runs, on no network socket, its command pipe /run/quorvelle-drums-synth
# root's alone, and its channel 1 has the drum kit.
#
# Second boot, the kit plugged in at power-on (before udev's coldplug) and the
# synth made to start 15 s after the bridge, nobody logging in or touching anything: the
# bridge starts at the coldplug, the synth later, and they are connected
# within 2 s of the synth's port; the pads sound on the card.  So again after
# a restart of either unit and after a replug.  A connection the user removes
# stays removed until an end starts again, and a subscriber of the bridge's
# own is left alone; a client of the bridge's name run by pi is never
# connected to the synth, and while pi is logged in no FluidSynth (Debian's
# own user service) listens on the network.
# The synth plays on the card itself, not through dmix, at its unit's
# period, with its audio and MIDI threads real-time above the bridge.  With
# the card held by another program, or gone, it gives up within its start
# limit and says why, and the bridge plays on.
# Runs on Debian 13, and on Debian 12 with FluidSynth, sudo and iproute2
# from .debs (its header's packages, less what the image has).
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

bridge_unit=quorvelle-drums-headless.service
synth_unit=quorvelle-drums-synth-headless.service
connect_unit=quorvelle-drums-connect-headless.service
fifo=/run/quorvelle-drums-synth

# FluidSynth's answer, from its unit's journal.
drum_channel() { fluid_drum_channel "$1" "$fifo" _SYSTEMD_UNIT="$synth_unit"; }

# no_network: FluidSynth has no network socket, listening or not, neither
# here nor in the network namespace its unit gives it.
no_network() {
    local pid
    pid=$(systemctl show -p MainPID --value "$synth_unit")
    show ss -ltnup
    show sh -c 'ss -Htuwanp | grep fluidsynth' && fail "FluidSynth has a network socket"
    show nsenter --target "$pid" --net ss -Htuwanp
    [ -z "$(nsenter --target "$pid" --net ss -Htuwanp)" ] || fail "FluidSynth has a network socket in its own namespace"
}

# ends_connected: the headless bridge's port is connected to the headless
# synth's, both known by their units' main processes.
ends_connected() { seq_connected "$(unit_client "$bridge_unit")" "$(unit_client "$synth_unit")"; }

# plays LABEL: the synth sounds (kick and snare into the loopback card,
# against a quiet second before them), and every pad reaches the subscriber
# as its note.  Sets first_hit, the uptime (in hundredths of a second) at its
# first hit.
plays() {
    sounds_on_hits "$1" "the loopback card" 1000
    { note_on 36; note_off 36; note_on 40; note_off 40; note_on 36; note_off 36; note_on 40; note_off 40; } >>/tmp/want
    expect "kick, snare, kick, snare ($1)"
    # shellcheck disable=SC2086 # two words each: button, note
    for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do play $pad; done
}

# connected_again LABEL: the ends are connected within 30 s, the pads sound,
# and channel 1 is the drum kit.
connected_again() {
    wait_until 30 ends_connected || fail "the bridge is not connected to the synth ($1)"
    show aconnect -l
    plays "$1"
    drum_channel "$1"
}

# plays_as_set: FluidSynth has the card itself, not dmix, at the period and
# number of periods its unit's settings say, and its audio and MIDI threads
# run SCHED_FIFO above the bridge.  What the card runs with goes to the log.
plays_as_set() {
    local want_period want_periods hw policy prio top=0 second=0 bridge_prio setting
    for setting in $(systemctl show -p Environment --value "$synth_unit"); do
        case $setting in
        SYNTH_PERIOD=*) want_period=${setting#*=} ;;
        SYNTH_PERIODS=*) want_periods=${setting#*=} ;;
        esac
    done
    # The one playback stream open: the others' say "closed".
    hw=$(grep -l '^period_size' /proc/asound/card*/pcm*p/sub*/hw_params)
    show grep -H . "$hw"
    [ "$(echo "$hw" | wc -l)" -eq 1 ] || fail "not one playback stream open: $hw"
    [ "$(hw_param period_size "$hw")" = "$want_period" ] ||
        fail "the card's period is $(hw_param period_size "$hw") frames, not the unit's $want_period"
    [ "$(hw_param buffer_size "$hw")" = $((want_period * want_periods)) ] ||
        fail "the card's buffer is $(hw_param buffer_size "$hw") frames, not $want_periods periods of $want_period"
    [ "$(hw_param rate "$hw" | cut -d' ' -f1)" = 48000 ] || fail "the card does not run at 48 kHz"
    show ps -L -o tid,cls,rtprio,comm -p "$(systemctl show -p MainPID --value "$synth_unit")"
    # The two highest real-time priorities among FluidSynth's threads.
    for task in /proc/"$(systemctl show -p MainPID --value "$synth_unit")"/task/*; do
        # shellcheck disable=SC2046 # its words: policy=, priority=, ...
        set -- $(qd-sched "${task##*/}")
        policy=${1#policy=} prio=${2#priority=}
        [ "$policy" = fifo ] || continue
        if [ "$prio" -gt "$top" ]; then second=$top top=$prio; elif [ "$prio" -gt "$second" ]; then second=$prio; fi
    done
    # shellcheck disable=SC2046 # as above
    set -- $(qd-sched "$(systemctl show -p MainPID --value "$bridge_unit")")
    bridge_prio=${2#priority=}
    echo "FluidSynth's real-time threads: SCHED_FIFO $top and $second; the bridge's: $1 $bridge_prio"
    [ "$second" -gt "$bridge_prio" ] || fail "FluidSynth's audio and MIDI threads are not both real-time above the bridge"
}

# hw_param NAME FILE: a value of the card's hw_params.
hw_param() { sed -n "s/^$1: //p" "$2"; }

# gives_up_on_card LINE: the synth, started on a card it cannot have, stops
# within its start limit and says LINE in its journal; the bridge plays on.
gives_up_on_card() {
    local cursor
    cursor=$(journal_cursor)
    # As the troubleshooting table says: a synth that gave up starts again
    # once its failure is reset.
    show systemctl reset-failed "$synth_unit"
    show systemctl start "$synth_unit"
    # Failed, not waiting to restart: it gave up.
    wait_until 180 eval '[ "$(systemctl show -p ActiveState --value "$synth_unit")" = failed ]' ||
        fail "the synth did not give up: $(systemctl show -p ActiveState -p SubState -p NRestarts "$synth_unit")"
    show systemctl status --no-pager "$synth_unit"
    journal_since "$cursor" -u "$synth_unit" | grep -Fx "$1" || fail "the synth did not say: $1"
    systemctl -q is-active "$bridge_unit" || fail "the bridge did not play on"
    subscribe
    play 2 40
    unsubscribe
}

if [ "${QD_BOOT:-1}" -eq 1 ]; then
    install_package

    step "a board like a Raspberry Pi OS Lite one"
    # Its only user is pi: other's lingering manager would start Debian's own
    # FluidSynth user unit (enabled for every user), and PipeWire.
    show loginctl disable-linger other
    wait_until 60 eval '! systemctl -q is-active "user@$other_uid.service"' || fail "other's manager did not stop"
    # No desktop sound: FluidSynth's -a alsa goes to the card itself.
    if dpkg -s pipewire-bin >/dev/null 2>&1; then
        show dpkg --purge pipewire-audio pipewire-alsa pipewire-pulse pipewire-jack wireplumber pipewire pipewire-bin ||
            fail "PipeWire did not go"
    fi
    # The loopback card stands for the Pi's own, loaded at every boot, with
    # one playback stream a device, as a card has: one program plays on it.
    echo snd-aloop >/etc/modules-load.d/pi-sound-card.conf
    echo 'options snd-aloop pcm_substreams=1' >/etc/modprobe.d/pi-sound-card.conf
    modprobe snd-aloop || broken "no snd-aloop"
    show cat /proc/asound/cards
    # What this release's image lacks (Debian 12's: FluidSynth, sudo, ss),
    # as .debs fetched for it: the guest has no network, and apt then finds
    # them installed.
    if ls /run/qd/extra/*.deb >/dev/null 2>&1; then
        step "dpkg -i what the image lacks"
        show dpkg -i /run/qd/extra/*.deb || broken "the packages did not install"
    fi
    useradd -m -s /bin/bash -G audio pi
    # This emulated machine is many times slower than a board, and snd-aloop
    # moves its position a jiffy (4 ms) at a time: the unit's small default
    # period underruns here.  A larger one, through the setting README gives
    # the owner of a slow board.
    mkdir -p "/etc/systemd/system/$synth_unit.d"
    printf '[Service]\nEnvironment=SYNTH_PERIOD=1024 SYNTH_PERIODS=4\n' >"/etc/systemd/system/$synth_unit.d/period.conf"
    echo "the synth's period raised for this slow machine: $(tail -n1 "/etc/systemd/system/$synth_unit.d/period.conf")"
    # Raspberry Pi OS's first user may sudo without a password.
    echo 'pi ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/010_pi-nopasswd || broken "no sudoers.d"
    show id pi

    step "README's commands, as pi in a login shell"
    cat >/tmp/commands <<'COMMANDS'
sudo apt install fluidsynth fluid-soundfont-gm
sudo systemctl enable --now quorvelle-drums-headless.service quorvelle-drums-synth-headless.service
COMMANDS
    echo "\$ su - pi, then each command"
    # script gives them a terminal, as typed at one.
    su - pi -c 'script -qec "bash -ex /tmp/commands" /dev/null' </dev/null >/tmp/commands.out 2>&1
    status=$?
    tr -d '\r\000' </tmp/commands.out | sed 's/\x1b\[[0-9;:]*m//g; s/^/    /'
    [ "$status" -eq 0 ] || fail "the commands did not go through (status $status)"

    step "the synth, before the reboot"
    # Pi's login is over: what runs now is what runs for nobody.
    wait_until 60 eval '! systemctl -q is-active "user@$(id -u pi).service"' || fail "pi's user manager did not stop"
    wait_until 120 eval '[ -n "$(unit_client "$synth_unit")" ]' || give_up "the synth has no sequencer client"
    show systemctl status --no-pager "$synth_unit" "${synth_unit%.service}.socket" "$connect_unit"
    no_network
    show ls -l "$fifo"
    [ "$(stat -c '%F %U %a' "$fifo")" = "fifo root 600" ] || fail "$fifo is not a pipe only root may write to"
    show as_user "$(id -u pi)" timeout 5 sh -c "echo 'channels -verbose' >$fifo" &&
        fail "pi can write to FluidSynth's pipe"
    drum_channel "started by the commands"

    step "for the next boot: the kit plugged in at power-on, a synth that starts late"
    coldplug_kit harmonix
    watch_announcements
    mkdir -p "/etc/systemd/system/$synth_unit.d"
    # Well after the bridge, however long the coldplug takes to start it.
    cat >"/etc/systemd/system/$synth_unit.d/late.conf" <<'DROPIN'
[Service]
ExecStartPre=+/bin/sh -c 'until systemctl -q is-active quorvelle-drums-headless.service; do sleep 1; done; sleep 15'
DROPIN
    systemctl daemon-reload
    show systemctl cat "$synth_unit"
    next_boot
fi

step "the next boot: nobody logged in, nobody touching anything"
show loginctl list-sessions --no-legend
[ -z "$(loginctl list-sessions --no-legend | awk '$6 != "manager"')" ] || fail "someone is logged in"
take_coldplugged_kit harmonix
wait_until 60 eval '[ -n "$(unit_client "$synth_unit")" ]' || give_up "the synth has no sequencer client after the boot"
wait_until 10 ends_connected || fail "the bridge is not connected to the synth after the boot"
show aconnect -l
show systemctl show "$bridge_unit" "$synth_unit" -p Id -p ActiveState -p ExecMainStartTimestampMonotonic -p MainPID
show journalctl -b 0 --no-pager -o short-monotonic -u qd-coldplug-kit.service -u systemd-udev-trigger.service \
    -u "$bridge_unit" -u "$synth_unit" -u "$connect_unit" -u qd-seq-announcements.service

# The times, from the journal (seconds since the kernel started).
bridge_client=$(unit_client "$bridge_unit")
synth_client=$(unit_client "$synth_unit")
kit_up=$(journal_time 'Finished|Started' -u qd-coldplug-kit.service)
coldplug=$(journal_time 'Finished' -u systemd-udev-trigger.service)
bridge_port=$(journal_time "$(announced_port_start "$bridge_client")" -u qd-seq-announcements.service)
synth_port=$(journal_time "$(announced_port_start "$synth_client")" -u qd-seq-announcements.service)
connected_at=$(journal_time "^.*Connected $bridge_client:[0-9]+ to $synth_client:[0-9]+\$" -u "$connect_unit")
echo "kit on the bus ${kit_up:-?} s, coldplug done ${coldplug:-?} s, bridge's port ${bridge_port:-?} s," \
    "synth's port ${synth_port:-?} s, connected ${connected_at:-?} s after power-on"
if [ -n "$bridge_port" ] && [ -n "$synth_port" ] && [ -n "$connected_at" ] && [ -n "$kit_up" ] && [ -n "$coldplug" ]; then
    # What each is after: the coldplug after the kit, the synth 15 s and more
    # after the bridge, which had nothing to connect to all that time: longer
    # than a second and ten tries a second apart.
    awk -v k="$kit_up" -v c="$coldplug" 'BEGIN { exit !(k < c) }' || fail "the kit was not plugged in before the coldplug"
    awk -v b="$bridge_port" -v s="$synth_port" 'BEGIN { exit !(s - b >= 15) }' ||
        fail "the synth did not start well after the bridge"
    took=$(awk -v s="$synth_port" -v c="$connected_at" 'BEGIN { printf "%.3f", c - s }')
    # Both take the same announcement, so the connector's line may reach the
    # journal before the watcher's: a little below zero is at once.
    echo "the synth's port to the connection: $took s"
    awk -v t="$took" 'BEGIN { exit !(t <= 2) }' || fail "not connected within 2 s of the synth's port ($took s)"
else
    fail "the journal does not say when each came"
fi
connected_line=$(aconnect -l)
step "the synth on the card itself, at the unit's period, real-time above the bridge"
plays_as_set
subscribe
plays "at power-on"
power_on_hit=$first_hit
echo "power-on to the first sounding hit: $(in_s "$((power_on_hit * 10000))") s (uptime)"
drum_channel "at power-on, after the hits"
power_on_channel=$fluid_channel0

# From here on the synth starts without waiting.
rm "/etc/systemd/system/$synth_unit.d/late.conf"
systemctl daemon-reload

step "pi removes the connection: aconnect -d"
show aconnect -d "$bridge_client:0" "$synth_client:0"
sleep 5
ends_connected && fail "the connection the user removed came back"
seq_connected "$bridge_client" "${D%:*}" || fail "the subscriber's connection went"
play 1 49
replug "the kit's state after the replug"
sleep 3
ends_connected && fail "the connection the user removed came back with the replug"
show aconnect -l

step "systemctl restart $synth_unit"
show systemctl restart "$synth_unit"
connected_again "after the synth's restart"
seq_connected "$bridge_client" "${D%:*}" || fail "the subscriber's connection went with the synth's restart"

step "systemctl restart $bridge_unit"
show systemctl restart "$bridge_unit"
port_gone >>/tmp/want
expect "the old bridge's port goes"
unsubscribe
wait_until 30 eval '[ -n "$(unit_client "$bridge_unit")" ]' || give_up "no bridge after the restart"
subscribe
connected_again "after the bridge's restart"

replug "the kit's state after the replug"
connected_again "after a replug"

step "a bridge of the same name, started by pi in a login shell"
bridge_client=$(unit_client "$bridge_unit")
su - pi -c 'exec quorvelle-drums' </dev/null >/tmp/lookalike.out 2>&1 &
lookalike_su=$!
lookalike_client() { seq_clients "$bridge_name" | grep -vx "$bridge_client"; }
wait_until 30 eval '[ -n "$(lookalike_client)" ]' || { cat /tmp/lookalike.out; fail "pi's bridge has no client"; }
lookalike=$(lookalike_client)
show ps -o pid,user,cgroup:80,args -C quorvelle-drums
sleep 3
show aconnect -l
seq_connected "$lookalike" "$(unit_client "$synth_unit")" && fail "pi's bridge is connected to the synth"
ends_connected || fail "the headless bridge is no longer connected to the synth"
show systemctl restart "$synth_unit"
wait_until 30 ends_connected || fail "the bridge is not connected to the synth after its restart beside pi's"
sleep 2
show aconnect -l
seq_connected "$lookalike" "$(unit_client "$synth_unit")" && fail "pi's bridge is connected to the restarted synth"
show journalctl -b 0 --no-pager -o short-monotonic -u "$connect_unit"
# Debian's own FluidSynth user service, which every login starts, stands
# aside while the headless synth is enabled: no synth on the network.
wait_until 60 user_manager_up "$(id -u pi)" || fail "pi's user manager did not come up"
show user_ctl "$(id -u pi)" show fluidsynth.service -p ActiveState -p Result -p UnitFileState
no_network
kill "$(seq_client_pid "$bridge_name" "$lookalike")"
wait "$lookalike_su"
unsubscribe

step "the card held by another program: the synth gives up within its start limit, the bridge plays on"
show systemctl stop "$synth_unit"
aplay -q -D hw:Loopback,0,0 -f S16_LE -r 48000 -c 2 -t raw /dev/zero &
holder=$!
gives_up_on_card "The synth stopped: the sound card is held by another program, aplay (process $holder)"
kill "$holder"
wait "$holder"

step "no card at all: the same"
show modprobe -r snd-aloop || fail "the loopback card could not be removed"
gives_up_on_card "The synth stopped: there is no sound card to play on"
show modprobe snd-aloop
# The card's device files get the audio group from udev.
show udevadm settle
show systemctl reset-failed "$synth_unit"
show systemctl start "$synth_unit"
subscribe
connected_again "with the card back"
unsubscribe

step "for the closing note"
echo "power-on (kernel start) to the first sounding hit: $(in_s "$((power_on_hit * 10000))") s;" \
    "bridge's port ${bridge_port:-?} s, synth's port ${synth_port:-?} s, connected ${connected_at:-?} s"
echo "aconnect -l as it showed the connection:"
echo "$connected_line" | sed 's/^/    /'
echo "FluidSynth's channel 0 at power-on: $power_on_channel"
finish
