# shellcheck shell=bash
# SPDX-License-Identifier: MIT
#: releases: 13
# A desktop's sound, as Debian 13 sets it up: drummer's session runs PipeWire
# with WirePlumber (the package's user units as installed), whose ALSA MIDI
# bridge ("Midi-Bridge") shows every sequencer port in PipeWire's graph.
#
# drummer logs in and plugs the kit in: his bridge starts as before and its port
# appears in the graph; a JACK client run through pipewire-jack
# (pw-jack jack_midi_dump), linked to that port with pw-link, gets every pad's
# note-on and note-off.  Unplugged with a pad held, the pad's note-off still
# gets there; the link lives through the unplug and the replug, since the
# bridge keeps its sequencer port, and the kit's state comes through it on the
# replug.  A restart of the bridge makes a new port without the link, and
# linking again makes it play.
# Runs on Debian 13 (its header).
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

as_drummer() { as_user "$drummer_uid" "$@"; }

# The bridge's output port in PipeWire's graph, as pw-link names it.
graph_port() { as_drummer pw-link -o | grep -F "$bridge_name" | head -n 1; }

# linked: the JACK client's input is linked to the bridge's port.
linked() { as_drummer pw-link -l | grep -A1 -xF "$port" | grep -q "|-> $jack_client:input\$"; }

# listening: PipeWire's MIDI bridge has subscribed to the bridge's sequencer
# port, which it does once a link needs it, a moment after pw-link returns;
# a hit before that goes nowhere.
listening() {
    local client
    for client in $(seq_clients "$bridge_name"); do
        [ "$(seq_subscribers "$client:0")" -eq 0 ] || return 0
    done
    return 1
}

# The JACK client's events, their bytes alone, one a line:
#   "   0: 90 2e 7f note on  (channel  0): pitch  46, velocity 127" gives "90 2e 7f".
jack_bytes() {
    awk '{ out = ""; for (i = 2; i <= NF && $i ~ /^[0-9a-f][0-9a-f]$/; i++) out = out (out == "" ? "" : " ") $i; print out }' "$@"
}
jack_has() { [ "$(jack_bytes /tmp/jack.out | grep -c .)" -ge "$1" ]; }

# expect_jack LABEL: what /tmp/jack.want adds must be what the JACK client
# printed, in order, and nothing else; prints its new lines.
jack_shown=0
expect_jack() {
    wait_until 5 jack_has "$(wc -l </tmp/jack.want)"
    sleep 0.5 # anything extra on its way
    if ! diff /tmp/jack.want <(jack_bytes /tmp/jack.out) >/tmp/jack.diff; then
        fail "$1: the JACK client received otherwise"
        cat /tmp/jack.diff
        jack_bytes /tmp/jack.out >/tmp/jack.want
    fi
    tail -n +$((jack_shown + 1)) /tmp/jack.out | sed 's/^/    jack_midi_dump: /'
    jack_shown=$(wc -l </tmp/jack.out)
}

# jack_play BUTTON NOTE: a hit on that pad reaches the JACK client as a
# note-on at velocity 127 and a note-off, on channel 1.
jack_play() {
    echo "hit $1" >&4
    printf '90 %02x 7f\n80 %02x 00\n' "$2" "$2" >>/tmp/jack.want
    expect_jack "a hit on button $1"
}

show_graph() {
    show as_drummer pw-link -o
    show as_drummer pw-link -l
}

install_package

step "a desktop's sound: the sequencer and a sound card (snd-dummy), loaded before the login"
modprobe -a snd-seq snd-dummy || broken "no sound modules"
show cat /proc/asound/cards
show systemctl --global is-enabled pipewire.socket pipewire-pulse.socket pipewire.service \
    pipewire-pulse.service wireplumber.service
show dpkg-query -W pipewire wireplumber pipewire-jack jack-example-tools

login_drummer
step "PipeWire and WirePlumber in drummer's session"
pipewire_up
show user_ctl "$drummer_uid" list-units --plain --no-legend 'pipewire*' 'wireplumber*'
wait_until 30 eval 'as_drummer pw-cli ls Node | grep -q "node.name = \"Midi-Bridge\""' ||
    fail "WirePlumber made no Midi-Bridge node"
# Under plain emulation the guest cannot keep to the graph's default cycle of
# 1024 frames (21 ms): the JACK client misses cycles by the thousand (pw-top's
# ERR) and MIDI events are lost on the way.  A long cycle leaves it the time.
show as_drummer pw-metadata -n settings 0 clock.force-quantum 8192

plug_usb_kit harmonix
wait_until 30 bridge_of "$drummer_uid" || give_up "no bridge of drummer's started on plug"
show_bridges
show user_journal "$drummer_uid"

step "the bridge's port in PipeWire's graph"
wait_until 30 eval '[ -n "$(graph_port)" ]' || { show_graph; give_up "the bridge's port is not in PipeWire's graph"; }
port=$(graph_port)
echo "the bridge's port: $port"
show as_drummer pw-link -o
# The port's own properties, as pw-dump has them, and the node it is on.
echo "\$ pw-cli ls Port (the bridge's)"
as_drummer pw-cli ls Port | awk -v name="$bridge_name" '
    /^[[:space:]]*id [0-9]+, type / { if (block ~ name) printf "%s", block; block = "" }
    { block = block "    " $0 "\n" }
    END { if (block ~ name) printf "%s", block }'
show eval 'as_drummer pw-dump | grep -E "\"(node.name|port.name|port.alias|object.path|format.dsp)\"" | grep -B2 -A2 -F "$bridge_name"'
show aconnect -l

step "a JACK client through pipewire-jack, linked to the bridge's port"
jack_client=qd-jack-dump
: >/tmp/jack.want
# pw-jack ends in an exec, so the pid written is jack_midi_dump's.
as_drummer sh -c 'echo $$ >/tmp/jack.pid; exec pw-jack jack_midi_dump "$1"' sh "$jack_client" \
    >/tmp/jack.out 2>/tmp/jack.err &
wait_until 30 eval 'as_drummer pw-link -i | grep -qx "$jack_client:input"' ||
    { cat /tmp/jack.err; give_up "the JACK client's port is not in the graph"; }
show as_drummer pw-link "$port" "$jack_client:input" || fail "pw-link failed"
wait_until 10 linked || fail "no link from the bridge's port to the JACK client"
wait_until 10 listening || fail "PipeWire did not subscribe to the bridge's port"
show as_drummer pw-link -l
echo "what JACK applications see:"
show as_drummer pw-jack jack_lsp -c -t
show aconnect -l

step "play every pad, blue first"
# shellcheck disable=SC2086 # two words each: button, note
for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do jack_play $pad; done

step "unplug with the blue pad held"
echo "press 0" >&4
echo "90 2e 7f" >>/tmp/jack.want
expect_jack "blue held"
unplug
echo "80 2e 00" >>/tmp/jack.want
expect_jack "blue let go as the kit goes"
show as_drummer pw-link -l
linked || fail "the link went with the unplug"
plug
wait_until 10 eval 'user_journal "$drummer_uid" | grep -qx "Drum controller reconnected"' ||
    fail "the bridge did not say it reconnected"
step "after the replug: the kit's state, then the pads, through the same link"
[ "$(graph_port)" = "$port" ] || fail "the bridge's port in the graph is now $(graph_port)"
linked || fail "the link did not live through the replug"
show as_drummer pw-link -l
# What the bridge sends when it opens the kit: a note-off for each pad that is
# up, blue, green, red, yellow, orange.
for note in 46 49 40 45 36; do printf '80 %02x 00\n' "$note"; done >>/tmp/jack.want
expect_jack "the kit's state after the replug"
jack_play 0 46
jack_play 4 36
[ "$(user_unit "$drummer_uid" NRestarts)" = 0 ] || fail "the bridge restarted"

step "restart the bridge: a new sequencer client, so a new port in the graph"
show systemctl --user -M drummer@ restart quorvelle-drums.service
wait_until 30 eval '[ -n "$(graph_port)" ] && user_journal "$drummer_uid" | grep -c "^Opened " | grep -qx 2' ||
    fail "the restarted bridge's port is not in the graph"
show user_journal "$drummer_uid"
port=$(graph_port)
echo "the bridge's port: $port"
show as_drummer pw-link -l
if linked; then
    fail "the link came back by itself after the restart"
else
    echo "no link from the new port: a hit goes nowhere"
    echo "hit 0" >&4
    sleep 2
    expect_jack "a hit after the restart, without the link"
fi
step "link again by name"
show as_drummer pw-link "$port" "$jack_client:input" || fail "pw-link failed"
wait_until 10 linked || fail "no link from the bridge's port to the JACK client"
wait_until 10 listening || fail "PipeWire did not subscribe to the bridge's port"
jack_play 2 40
# The graph's own count of missed cycles (ERR), for the log.
show as_drummer pw-top -b -n 2

step "the JACK client's whole output"
kill -INT "$(cat /tmp/jack.pid)"
wait_until 10 eval '! kill -0 "$(cat /tmp/jack.pid)" 2>/dev/null' || fail "the JACK client did not stop on SIGINT"
show cat /tmp/jack.out
show cat /tmp/jack.err
no_failed_units "$drummer_uid" || fail "drummer's manager has failed units"
stop_kit
finish
