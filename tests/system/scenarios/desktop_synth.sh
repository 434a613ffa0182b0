# shellcheck shell=bash
# SPDX-License-Identifier: MIT
#: releases: 13
#: packages: rtkit
#: alone: FluidSynth plays through PipeWire in real time
# The drum synth companion on a Debian 13 desktop: drummer at the seat with
# PipeWire, a loopback card for the sound card, other lingering, and Debian's
# own FluidSynth user service enabled for every user (its command shell on TCP
# port 9800, one user at a time).  drummer turns the companion on with
# README's one command,
#   systemctl --user enable --now quorvelle-drums-synth.service
# and Debian's FluidSynth stays stopped for him, then and at his next login;
# the companion's pipe is his alone and nothing of his listens on the network.
#
# Plugging the kit in starts his bridge, which the connector connects to the
# synth (each known by its unit's main process) as soon as both ports are
# there; the pads sound through PipeWire on the loopback card, with the drum
# kit on channel 1.  So again after a restart of the synth and of the bridge.
# The connection lives through a replug; one that drummer removes stays removed
# until an end starts again, and other connections to the bridge's port (the
# test's subscriber, PipeWire's) are left alone.  Turned off, the synth, the
# connector and the pipe go and the bridge plays on, unconnected.  While the
# synth plays, its threads are real-time through RealtimeKit; at the first
# start, with PipeWire's floor for virtual machines lifted, PipeWire runs its
# graph at the small latency the synth asks for.
# Runs on Debian 13 (its header).
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

synth_unit=quorvelle-drums-synth.service
connect_unit=quorvelle-drums-connect.service
fifo=/run/user/$drummer_uid/quorvelle-drums-synth

as_drummer() { as_user "$drummer_uid" "$@"; }
drummer_state() { user_ctl "$drummer_uid" show "$1" -p ActiveState --value; }

show_fluidsynth() {
    show user_ctl "$1" show fluidsynth.service -p UnitFileState -p ActiveState -p SubState -p Result \
        -p MainPID -p ConditionResult -p ConditionTimestamp -p InactiveExitTimestamp
}

show_companion() {
    show user_ctl "$drummer_uid" list-units --all --plain --no-legend 'quorvelle-drums*' 'fluidsynth*' 'pipewire*' 'wireplumber*'
}

# The two ends, by their units' main processes: the bridge's port we may read
# from, the synth's we may write to.
bridge_addr() { seq_port "$(unit_pid "$drummer_uid" quorvelle-drums.service)" r; }
synth_addr() { seq_port "$(unit_pid "$drummer_uid" "$synth_unit")" w; }

# connector_said CURSOR: the connector's lines since then.
connector_said() { journal_since "$1" _UID="$drummer_uid" _SYSTEMD_USER_UNIT="$connect_unit"; }

# both_ends: both ports are there; sets bridge_at and synth_at.
both_ends() {
    bridge_at=$(bridge_addr) && synth_at=$(synth_addr) && [ -n "$bridge_at" ] && [ -n "$synth_at" ]
}

# wait_connected CURSOR LABEL: within 2 s of both ends' ports being there, the
# bridge's is connected to the synth's, and the connector said so (since the
# cursor) with those addresses.
wait_connected() {
    local cursor=$1 label=$2 t0
    wait_until 60 both_ends || { fail "the bridge's and the synth's ports are not both there ($label)"; return 1; }
    t0=$(now_us)
    if wait_until 2 seq_connected "$bridge_at" "$synth_at"; then
        echo "connected: $bridge_at to $synth_at, $(in_s $(($(now_us) - t0))) s after both ports were seen ($label)"
    else
        show qd-seq-query subs "$bridge_at"
        fail "the bridge's port $bridge_at is not connected to the synth's $synth_at within 2 s ($label)"
    fi
    wait_until 5 eval 'connector_said "$cursor" | grep -qx "Connected $bridge_at to $synth_at"' ||
        { connector_said "$cursor"; fail "the connector did not say it connected $bridge_at to $synth_at ($label)"; }
}

# no_listeners_of_drummer: no socket of drummer's listens on the network.
no_listeners_of_drummer() {
    show ss -ltnup
    listeners_of "$drummer_uid" >/tmp/listeners
    [ -s /tmp/listeners ] && { cat /tmp/listeners; fail "a process of drummer's listens on the network ($1)"; }
    # Who has FluidSynth's port, if anyone.
    show ss -Hltnp 'sport = :9800'
}

# through_pipewire LABEL: the synth's sound goes out as a PipeWire stream of the
# synth's own process, linked to the loopback card's sink.
through_pipewire() {
    wait_until 30 synth_stream || { cat /tmp/pw.path; fail "the synth's sound is not a PipeWire stream linked to the loopback card ($1)"; return 1; }
    sed 's/^/    /' /tmp/pw.path
    sink=$(awk '$2 == "Audio/Sink" && $3 == "Loopback" { print $1; exit }' /tmp/pw.path)
}
synth_stream() {
    as_drummer pw-dump >/tmp/pw.json
    python3 - "$(unit_pid "$drummer_uid" "$synth_unit")" /tmp/pw.json >/tmp/pw.path <<'PY'
import json, sys
pid, objects = sys.argv[1], json.load(open(sys.argv[2]))
props = {o['id']: (o.get('info') or {}).get('props') or {} for o in objects}
streams = [i for i, p in props.items()
           if str(p.get('application.process.id')) == pid and p.get('media.class') == 'Stream/Output/Audio']
found = set()
for o in objects:
    if o.get('type') != 'PipeWire:Interface:Link':
        continue
    info = o.get('info') or {}
    out, into = info.get('output-node-id'), info.get('input-node-id')
    if out in streams:
        sink = props.get(into, {})
        found.add(f"{sink.get('node.name')} {sink.get('media.class')} {sink.get('api.alsa.card.name')} "
                  f"<- stream {out} ({props[out].get('application.name')})")
print(*sorted(found), sep='\n')
PY
    awk '$2 == "Audio/Sink" && $3 == "Loopback" { found = 1 } END { exit !found }' /tmp/pw.path
}

# loudest_at_sink SECONDS [PAD...]: records what the sink that the synth plays to
# plays (its monitor, through PipeWire) for that long while hitting the pads,
# half a second apart from a second in; prints the loudest sample.
loudest_at_sink() {
    local seconds=$1 end pad
    shift
    rm -f /tmp/pw-record.pid /tmp/sound.wav
    end=$(($(uptime_cs) + seconds * 100))
    # Its own pid, to end it with SIGTERM: in the background of a script it
    # ignores SIGINT.
    as_drummer sh -c 'echo $$ >/tmp/pw-record.pid; exec pw-record --target "$1" -P "{ stream.capture.sink = true }" \
        --rate 48000 --channels 1 --format s16 /tmp/sound.wav' sh "$sink" </dev/null >/dev/null 2>/tmp/pw-record.err &
    sleep 1
    for pad in "$@"; do
        echo "hit $pad" >&4
        sleep 0.5
    done
    while [ "$(uptime_cs)" -lt "$end" ]; do sleep 0.1; done
    kill -TERM "$(cat /tmp/pw-record.pid)"
    wait_until 10 eval '! kill -0 "$(cat /tmp/pw-record.pid)" 2>/dev/null' ||
        { kill -KILL "$(cat /tmp/pw-record.pid)"; echo "pw-record did not end on SIGTERM" >&2; }
    wait
    python3 - /tmp/sound.wav <<'PY'
import array, sys
data = open(sys.argv[1], 'rb').read()
start = data.find(b'data') + 8
samples = array.array('h', data[start:start + (len(data) - start) // 2 * 2])
print(max((abs(s) for s in samples), default=0))
PY
}

# sounds LABEL: kick and snare reach the subscriber and sound on the loopback
# card's sink through PipeWire, against a quiet second: its loudest sample
# under 100 without hits, at least 500 with them.
sounds() {
    through_pipewire "$1"
    sounds_on_hits "$1" "the sink" 500 loudest_at_sink
    { note_on 36; note_off 36; note_on 40; note_off 40; note_on 36; note_off 36; note_on 40; note_off 40; } >>/tmp/want
    expect "kick, snare, kick, snare ($1)"
}

# restart_synth LABEL: drummer restarts the synth; a new one comes with its
# port, and the connector connects it.
restart_synth() {
    local old_pid
    cursor=$(journal_cursor)
    old_pid=$(unit_pid "$drummer_uid" "$synth_unit")
    show as_drummer systemctl --user restart "$synth_unit"
    # shellcheck disable=SC2016 # expanded by eval, with old_pid in scope
    wait_until 120 eval 'new_main "$synth_unit" "$old_pid" w' || fail "no new synth with its port after the restart"
    wait_connected "$cursor" "$1"
}

# new_main UNIT OLD_PID: that unit runs a new main process, with its port (a
# new client may get the old one's number).
new_main() {
    local pid
    pid=$(unit_pid "$drummer_uid" "$1") && [ "$pid" != "$2" ] && [ -n "$(seq_port "$pid" "$3")" ]
}

# heard NOTE: the test's subscriber has had as many hits on that note from the
# bridge as $hits_of_NOTE says; for the part where PipeWire also subscribes and
# unsubscribes to the subscriber's port, whose notices come in between.
heard() {
    local note=$1 want
    want=$(eval "echo \$((\${hits_$note:-0} + 1))")
    eval "hits_$note=$want"
    wait_until 5 eval '[ "$(grep -c "^type=6 .* source=$B .* note=$note velocity=127 " /tmp/raw)" -ge "$want" ]'
}

# graph_quantum SINK: the quantum, in frames, that pw-top shows the sink's
# graph running at (its last report, by the QUANT column of the header).
graph_quantum() {
    as_drummer pw-top -b -n 3 >/tmp/pw-top.out 2>&1
    awk -v sink="$1" '$1 == "S" { for (i = 1; i <= NF; i++) if ($i == "QUANT") q = i; next }
                      q && $NF == sink { quant = $q } END { print quant + 0 }' /tmp/pw-top.out
}

# rt_threads PID: how many of FluidSynth's audio and MIDI threads run SCHED_RR
# 20, as RealtimeKit grants.
rt_threads() {
    local task n=0
    for task in /proc/"$1"/task/*; do
        case $(cat "$task/comm" 2>/dev/null) in pulse-audio | alsa-midi-seq) ;; *) continue ;; esac
        case $(qd-sched "${task##*/}") in "policy=rr priority=20 "*) n=$((n + 1)) ;; esac
    done
    echo "$n"
}

# synth_real_time LABEL: FluidSynth's audio and MIDI threads are real-time
# through RealtimeKit (SCHED_RR 20, as it grants the bridge).
synth_real_time() {
    local pid
    pid=$(unit_pid "$drummer_uid" "$synth_unit")
    # The unit asks once FluidSynth has made its threads.
    wait_until 30 eval '[ "$(rt_threads "$pid")" -eq 2 ]'
    show ps -L -o tid,cls,rtprio,comm -p "$pid"
    [ "$(rt_threads "$pid")" -eq 2 ] ||
        fail "FluidSynth's audio and MIDI threads are not real-time through RealtimeKit ($1)"
}

# graph_at_synth_latency LABEL: PipeWire runs its graph at a small quantum
# while the synth plays, not its default 1024 frames.
graph_at_synth_latency() {
    local quantum
    through_pipewire "$1"
    quantum=$(graph_quantum "$sink")
    sed 's/^/    /' /tmp/pw-top.out
    as_drummer pw-dump >/tmp/pw.json
    echo "the synth's stream asks for $(python3 - "$(unit_pid "$drummer_uid" "$synth_unit")" /tmp/pw.json <<'PY'
import json, sys
pid, objects = sys.argv[1], json.load(open(sys.argv[2]))
for o in objects:
    p = (o.get('info') or {}).get('props') or {}
    if str(p.get('application.process.id')) == pid and p.get('media.class') == 'Stream/Output/Audio':
        print(p.get('node.latency'))
PY
); PipeWire's graph runs at $quantum frames while it plays ($1)"
    [ "$quantum" -gt 0 ] && [ "$quantum" -le 256 ] ||
        fail "PipeWire's graph runs at a quantum of $quantum frames while the synth plays, not 256 or less ($1)"
}

# drum_kit LABEL: the synth's channel 1 has the drum kit.
drum_kit() { synth_channel_1 "$drummer_uid" "$fifo" "$synth_unit" "$1"; }

# others_of ADDR: what else is connected to the bridge's port, but the synth.
others_of() { qd-seq-query subs "$1" | grep -vxF "${synth_at:-none}" | sort; }

install_package

step "a desktop with RealtimeKit, as PipeWire's desktops have it"
mapfile -t debs < <(ls /run/qd/extra/*.deb 2>/dev/null)
[ ${#debs[@]} -gt 0 ] || broken "no .debs in /run/qd/extra: run with tests/harness/host/image-debs rtkit"
show dpkg -i "${debs[@]}" || give_up "RealtimeKit did not install"

step "PipeWire's floor for virtual machines lifted, before the login"
# PipeWire's own rules run a virtual machine's graph at 1024 frames at the
# least, whatever its clients ask (cpu.vm.name): a rule after them lifts that
# floor to its default elsewhere, so that what the synth asks for shows.
mkdir -p /etc/pipewire/pipewire.conf.d /etc/pipewire/pipewire-pulse.conf.d
cat >/etc/pipewire/pipewire.conf.d/qd-not-a-vm.conf <<'CONF'
context.properties.rules = [
    { matches = [ { cpu.vm.name = !null } ] actions = { update-props = { default.clock.min-quantum = 32 } } }
]
CONF
cat >/etc/pipewire/pipewire-pulse.conf.d/qd-not-a-vm.conf <<'CONF'
pulse.properties.rules = [
    { matches = [ { cpu.vm.name = !null } ] actions = { update-props = { pulse.min.quantum = 128/48000 } } }
]
CONF
show cat /etc/pipewire/pipewire.conf.d/qd-not-a-vm.conf /etc/pipewire/pipewire-pulse.conf.d/qd-not-a-vm.conf

step "a desktop: the sequencer and a loopback card for the sound card, before the login"
modprobe -a snd-seq snd-seq-dummy snd-aloop || broken "no sound modules"
show cat /proc/asound/cards
show dpkg-query -W fluidsynth fluid-soundfont-gm pipewire-pulse wireplumber
show systemctl --global is-enabled fluidsynth.service pipewire-pulse.socket

step "other's manager (lingering): Debian's FluidSynth, as it is"
show_fluidsynth "$other_uid"
show ls -l /run/lock/fluidsynth.lock

login_drummer
step "PipeWire in drummer's session"
pipewire_up
wait_until 30 eval 'as_drummer wpctl inspect @DEFAULT_AUDIO_SINK@ 2>/dev/null | grep -q "api.alsa.card.name = \"Loopback\""' ||
    { show as_drummer wpctl status; give_up "the loopback card is not drummer's default sink"; }
# WirePlumber's first volume for a sink is low; a desktop user's may be anything.
show as_drummer wpctl set-volume @DEFAULT_AUDIO_SINK@ 1.0
show as_drummer wpctl get-volume @DEFAULT_AUDIO_SINK@
show as_drummer wpctl status

step "before the companion: Debian's FluidSynth for drummer, as it is"
show_fluidsynth "$drummer_uid"
show ls -l /run/lock/fluidsynth.lock
no_listeners_of_drummer "before the companion"
show user_ctl "$drummer_uid" is-enabled "$synth_unit"
[ "$(user_ctl "$drummer_uid" is-enabled "$synth_unit")" = disabled ] || fail "the companion is enabled before anyone enabled it"

# Debian's FluidSynth runs for one user at a time (a lock in /run/lock): on a
# desktop with one user it is his that runs when he turns the companion on.
step "as on a desktop with one user: other's FluidSynth stopped, drummer's own running"
show user_ctl "$other_uid" stop fluidsynth.service
show user_ctl "$drummer_uid" start fluidsynth.service
wait_until 30 eval 'listeners_of "$drummer_uid" | grep -q .'
show_fluidsynth "$drummer_uid"
show ls -l /run/lock/fluidsynth.lock
show ss -ltnup

step "drummer turns the companion on: systemctl --user enable --now $synth_unit"
cursor=$(journal_cursor)
show as_drummer systemctl --user enable --now "$synth_unit" || fail "README's command failed"
wait_until 60 eval '[ "$(drummer_state "$synth_unit")" = active ] && [ "$(drummer_state "$connect_unit")" = active ]' ||
    fail "the synth and the connector are not both active"
wait_until 120 eval '[ -n "$(synth_addr)" ]' || give_up "the synth has no sequencer port"
show_companion
show_fluidsynth "$drummer_uid"
[ "$(drummer_state fluidsynth.service)" = inactive ] || fail "Debian's FluidSynth is not stopped for drummer"
no_listeners_of_drummer "with the companion on"
show ls -l "$fifo"
[ -p "$fifo" ] && [ "$(stat -c '%u %a' "$fifo")" = "$drummer_uid 600" ] ||
    fail "the synth's pipe is not drummer's alone (mode 0600)"
# shellcheck disable=SC2016 # other's shell expands it
if as_user "$other_uid" sh -c 'echo "channels" >"$1"' sh "$fifo" 2>/tmp/other.err; then
    fail "other can write to drummer's synth pipe"
else
    echo "other cannot write to it: $(cat /tmp/other.err)"
fi
show journal_since "$cursor" _UID="$drummer_uid" _SYSTEMD_USER_UNIT="$synth_unit"
drum_kit "at the start"
synth_real_time "at the start"
graph_at_synth_latency "at the start"
# From the next login on, the floor again: this emulated machine is far too
# slow for 128-frame cycles through all that follows (the recorder, PipeWire's
# MIDI), and what the synth asks for has been seen.
show rm /etc/pipewire/pipewire.conf.d/qd-not-a-vm.conf /etc/pipewire/pipewire-pulse.conf.d/qd-not-a-vm.conf

# Whether Debian's unit or ours starts at login is the transaction's choice
# between two units that both want to start and conflict: the lock that keeps
# Debian's FluidSynth to one user at a time is out of it (other's is stopped).
step "drummer logs in again, the companion enabled, with nobody's FluidSynth holding the lock"
show user_ctl "$other_uid" show fluidsynth.service -p ActiveState
show ls -l /run/lock/fluidsynth.lock
logout_drummer
cursor=$(journal_cursor)
login_drummer
as_drummer pw-cli info 0 >/dev/null
wait_until 120 eval '[ "$(drummer_state "$synth_unit")" = active ] && [ -n "$(synth_addr)" ] && synth_stream' ||
    fail "the synth is not running at login, playing through PipeWire"
wait_until 30 eval '[ "$(drummer_state "$connect_unit")" = active ]' || fail "the connector did not start at login"
show_companion
show user_ctl "$drummer_uid" show "$synth_unit" -p NRestarts -p ActiveEnterTimestamp
echo "what the synth said since the login:"
journal_since "$cursor" _UID="$drummer_uid" USER_UNIT="$synth_unit" + \
    _UID="$drummer_uid" _SYSTEMD_USER_UNIT="$synth_unit" | grep -v '^chan ' | sed 's/^/    /'
show_fluidsynth "$drummer_uid"
echo "what drummer's manager said of Debian's FluidSynth since the login:"
journal_since "$cursor" _UID="$drummer_uid" USER_UNIT=fluidsynth.service + \
    _UID="$drummer_uid" _SYSTEMD_USER_UNIT=fluidsynth.service | sed 's/^/    /'
[ "$(drummer_state fluidsynth.service)" = inactive ] || fail "Debian's FluidSynth runs for drummer after the login"
[ -z "$(user_ctl "$drummer_uid" show fluidsynth.service -p InactiveExitTimestamp --value)" ] ||
    fail "Debian's FluidSynth was started at the login (and stopped)"
[ -z "$(user_ctl "$drummer_uid" show fluidsynth.service -p ConditionTimestamp --value)" ] ||
    fail "Debian's FluidSynth's start job ran at the login (its conditions were checked)"
show ls -l /run/lock/fluidsynth.lock
no_listeners_of_drummer "after the login"
drum_kit "after the login"
wait_until 30 eval 'as_drummer wpctl inspect @DEFAULT_AUDIO_SINK@ 2>/dev/null | grep -q "api.alsa.card.name = \"Loopback\""' ||
    fail "the loopback card is not drummer's default sink after the login"
show as_drummer wpctl set-volume @DEFAULT_AUDIO_SINK@ 1.0
show as_drummer wpctl get-volume @DEFAULT_AUDIO_SINK@

cursor=$(journal_cursor)
plug_usb_kit harmonix
wait_until 30 eval '[ -n "$(bridge_addr)" ]' || give_up "no bridge of drummer's started on plug"
wait_connected "$cursor" "on plug"
show_bridges
show aconnect -l
show connector_said "$cursor"
drum_kit "with the bridge started, its set-up sent"
# Whether the bridge's set-up reached the synth depends on which came first,
# the bridge's first messages or the connection: the same messages once more,
# straight to the synth (bank 0, program 0, pitch bend centred on channel 1).
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\17\0\260\0\0\0\300\0\0\340\0\100\0\377\57\0' >/tmp/setup.mid
show aplaymidi -p "$synth_at" /tmp/setup.mid || fail "aplaymidi could not send the set-up to the synth"
drum_kit "after the bridge's set-up messages, sent again"
subscribe
# shellcheck disable=SC2086 # two words each: button, note
for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do play $pad; done
sleep 3 # the open hi-hat rings on
sounds "on plug"

step "systemctl --user restart $synth_unit"
restart_synth "after the synth's restart"
drum_kit "after the synth's restart"
synth_real_time "after the synth's restart"
play 0 46
sounds "after the synth's restart"

step "systemctl --user restart quorvelle-drums"
cursor=$(journal_cursor)
# shellcheck disable=SC2034 # read in the eval below
old_pid=$(unit_pid "$drummer_uid" quorvelle-drums.service)
show as_drummer systemctl --user restart quorvelle-drums
port_gone >>/tmp/want
expect "the old bridge's port goes"
unsubscribe
wait_until 60 eval 'new_main quorvelle-drums.service "$old_pid" r' || fail "no new bridge with its port after the restart"
wait_connected "$cursor" "after the bridge's restart"
drum_kit "after the bridge's restart, its set-up sent"
subscribe
play 0 46
sounds "after the bridge's restart"

step "the connection lives through a replug"
replug "the kit's state after the replug"
seq_connected "$bridge_at" "$synth_at" || fail "the replug lost the connection"
[ "$(bridge_addr)" = "$bridge_at" ] || fail "the bridge's port changed over the replug"
play 2 40

# PipeWire's own subscription to the bridge's port, as a desktop's MIDI
# patchbay makes it: the bridge's port in the graph linked to Midi Through's.
# From here on PipeWire also subscribes to the test's subscriber's port now and
# then, and the subscriber gets notices of that: each hit is looked for among
# them (heard).
step "PipeWire connects the bridge's port to Midi Through (pw-link)"
wait_until 30 eval 'as_drummer pw-link -o | grep -qF "$bridge_name"' || fail "the bridge's port is not in PipeWire's graph"
graph_out=$(as_drummer pw-link -o | grep -F "$bridge_name" | head -n 1)
graph_in=$(as_drummer pw-link -i | grep -F "Midi Through" | head -n 1)
show as_drummer pw-link "$graph_out" "$graph_in" || fail "pw-link failed"
# The Midi-Bridge's client is PipeWire's or WirePlumber's.
pipewire_ports() {
    local unit
    for unit in pipewire.service wireplumber.service; do
        qd-seq-query ports "$(unit_pid "$drummer_uid" "$unit")"
    done | awk '{ print $1 }'
}
pipewire_subscribed() { others_of "$bridge_at" | grep -qxF -f <(pipewire_ports); }
wait_until 10 pipewire_subscribed || fail "PipeWire did not subscribe to the bridge's port"
show qd-seq-query subs "$bridge_at"
others_of "$bridge_at" >/tmp/others
echo "connected to the bridge's port besides the synth: $(xargs </tmp/others)"
seq_connected "$bridge_at" "$D" || fail "the test's subscriber is not connected to the bridge's port"

step "drummer removes the connection: aconnect -d"
cursor=$(journal_cursor)
show as_drummer aconnect -d "$bridge_at" "$synth_at" || fail "drummer cannot remove the connection"
sleep 5
seq_connected "$bridge_at" "$synth_at" && fail "the connection came back by itself"
show qd-seq-query subs "$bridge_at"
others_of "$bridge_at" | diff /tmp/others - || fail "other connections to the bridge's port changed"
echo "hit 1" >&4
heard 49 || fail "a hit after the removal did not reach the test's subscriber"
unplug
plug
sleep 3
seq_connected "$bridge_at" "$synth_at" && fail "the replug brought the removed connection back"
others_of "$bridge_at" | diff /tmp/others - || fail "other connections to the bridge's port changed over the replug"
echo "hit 1" >&4
heard 49 || fail "a hit after the replug did not reach the test's subscriber"
show connector_said "$cursor"

step "an end starts again: the synth"
restart_synth "after the synth's start"
others_of "$bridge_at" | diff /tmp/others - || fail "other connections to the bridge's port changed"
through_pipewire "after the synth's start"
sounds_on_hits "after the synth's start" "the sink" 500 loudest_at_sink

step "drummer turns the companion off: systemctl --user disable --now $synth_unit"
bridge_pid=$(unit_pid "$drummer_uid" quorvelle-drums.service)
show as_drummer systemctl --user disable --now "$synth_unit" || fail "disable --now failed"
show_companion
for unit in "$synth_unit" "$connect_unit" quorvelle-drums-synth.socket; do
    wait_until 30 eval '[ "$(drummer_state "$unit")" = inactive ]' || fail "$unit is not stopped"
done
[ "$(user_ctl "$drummer_uid" is-enabled "$synth_unit")" = disabled ] || fail "the companion is still enabled"
[ ! -e "$fifo" ] || { show ls -l "$fifo"; fail "the synth's pipe outlived it"; }
[ "$(unit_pid "$drummer_uid" quorvelle-drums.service)" = "$bridge_pid" ] || fail "the bridge did not play on"
show qd-seq-query subs "$bridge_at"
others_of "$bridge_at" | diff /tmp/others - || fail "the bridge's port is connected otherwise than before"
echo "hit 3" >&4
heard 45 || fail "a hit with the companion off did not reach the test's subscriber"
show_fluidsynth "$drummer_uid"
no_listeners_of_drummer "with the companion off"

unsubscribe
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
stop_kit
finish
