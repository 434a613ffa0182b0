# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# README's "Headless, with a synth at boot", followed word for word by a new
# user pi on a system set up like a Raspberry Pi OS Lite board: pi the only
# user, in the audio group, no desktop sound, and a loopback card for the
# Pi's sound card.  Two boots.
#
# First boot: pi runs the recipe in a login shell: the headless service, its
# drop-in (typed into sudo systemctl edit), FluidSynth as pi's lingering user
# service with the drum kit on channel 1, its command shell on a pipe in pi's
# runtime folder and on no network port.
#
# Second boot, nobody logged in: FluidSynth is up and listens on no port;
# plugging the kit in starts the headless bridge, connected to
# "FLUID Synth (drums)", whose channel 1 still has the drum kit; the pads reach
# the synth (a subscriber sees the notes, the loopback card carries sound).  So
# after a replug, and after a restart of the headless service.
# Runs on Debian 13 (its row of tests/harness/releases.tsv).
# shellcheck source=../system_lib.sh
. /run/qd/system_lib.sh

synth_name="FLUID Synth (drums)"

if [ "${QD_BOOT:-1}" -eq 1 ]; then
    install_package

    step "a board like a Raspberry Pi OS Lite one"
    # Its only user is pi: other's lingering manager would start Debian's
    # FluidSynth first (enabled for every user, one at a time), and PipeWire.
    show loginctl disable-linger other
    wait_until 60 eval '! systemctl -q is-active "user@$other_uid.service"' || fail "other's manager did not stop"
    # No desktop sound: FluidSynth's -a alsa goes to the card itself.
    show dpkg --purge pipewire-audio pipewire-alsa pipewire-pulse pipewire-jack wireplumber pipewire pipewire-bin ||
        fail "PipeWire did not go"
    # The loopback card stands for the Pi's own, loaded at every boot.
    echo snd-aloop >/etc/modules-load.d/pi-sound-card.conf
    modprobe snd-aloop || { echo "no snd-aloop"; exit 1; }
    show cat /proc/asound/cards
    useradd -m -s /bin/bash -G audio pi
    # Raspberry Pi OS's first user may sudo without a password.
    echo 'pi ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/010_pi-nopasswd
    show id pi
    [ ! -e /home/pi/.config ] || fail "the new user already has ~/.config"

    step "the recipe, as pi in a login shell"
    # README's lines as they are, typed at a terminal (script gives them one,
    # which systemctl edit wants), but for sudo systemctl edit, whose editor is
    # a script here that types README's drop-in in.  The packages are in the
    # image (the guest has no network): apt finds them installed.
    cat >/tmp/drop-in <<'DROPIN'
[Service]
ExecStartPost=-/bin/sh -c 'sleep 1; for i in 1 2 3 4 5 6 7 8 9 10; do aconnect "Quorvelle Drums" "FLUID Synth (drums)" && exit 0; sleep 1; done; exit 1'
DROPIN
    cat >/tmp/editor <<'EDITOR'
#!/bin/sh
# systemctl edit names the file last, after the line to start on.
for file; do :; done
sed -i '/^### Edits below this comment will be discarded/e cat /tmp/drop-in' "$file"
EDITOR
    chmod 755 /tmp/editor
    cat >/tmp/recipe <<'RECIPE'
sudo systemctl enable --now quorvelle-drums-headless.service
sudo apt install fluidsynth fluid-soundfont-gm
sudo loginctl enable-linger $USER
systemctl --user stop fluidsynth                          # see below
mkdir -p ~/.config/systemd/user/fluidsynth.service.d      # a new user has no ~/.config yet
echo 'select 0 1 128 0' > ~/.config/fluidsynth-drums      # channel 1 gets the drum kit
cat > ~/.config/fluidsynth <<EOF
SOUND_FONT=/usr/share/sounds/sf2/default-GM.sf2
OTHER_OPTS='-a alsa -m alsa_seq -o midi.alsa_seq.id=drums -z 128 -c 2 -f $HOME/.config/fluidsynth-drums'
EOF
cat > ~/.config/systemd/user/fluidsynth.socket <<'EOF'
[Socket]
ListenFIFO=%t/fluidsynth
SocketMode=0600
EOF
cat > ~/.config/systemd/user/fluidsynth.service.d/no-network.conf <<'EOF'
[Service]
Type=simple
ExecStart=
ExecStart=/usr/bin/fluidsynth $OTHER_OPTS $SOUND_FONT
Sockets=fluidsynth.socket
StandardInput=socket
StandardOutput=journal
EOF
systemctl --user enable --now fluidsynth
sudo SYSTEMD_EDITOR=/tmp/editor systemctl edit quorvelle-drums-headless.service
RECIPE
    echo "\$ su - pi, then each line of the recipe"
    su - pi -c 'script -qec "bash -ex /tmp/recipe" /dev/null' </dev/null >/tmp/recipe.out 2>&1
    status=$?
    tr -d '\r\000' </tmp/recipe.out | sed 's/\x1b\[[0-9;:]*m//g; s/^/    /'
    [ "$status" -eq 0 ] || fail "the recipe did not go through (status $status)"
    show systemctl cat quorvelle-drums-headless.service
    show find /home/pi/.config -type f -printf '%p\n' -exec cat {} \;
fi

pi_uid=$(id -u pi)
as_pi() { as_user "$pi_uid" "$@"; }

# fluid_client: FluidSynth's sequencer client number.
fluid_client() { aconnect -o | sed -n "s/^client \([0-9]*\): '$synth_name'.*/\1/p"; }

# connected: the bridge's port is connected to FluidSynth's.
connected() {
    local f
    f=$(fluid_client)
    [ -n "$f" ] && aconnect -l | sed -n "/^client [0-9]*: '$bridge_name'/,/^client/p" |
        grep -Eq "Connecting To:(.*[ ,])?$f:0(,|\$)"
}

# pi_synth_channels LABEL: asks FluidSynth through its pipe what each channel
# plays; fails unless channel 1 (0 to FluidSynth) has the drum kit.
pi_synth_channels() {
    local cursor line
    cursor=$(journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
    as_pi sh -c 'echo "channels -verbose" >"$XDG_RUNTIME_DIR/fluidsynth"' || { fail "cannot write to FluidSynth's pipe ($1)"; return 1; }
    synth_said() {
        journalctl --no-pager -o cat --after-cursor="$cursor" _UID="$pi_uid" _SYSTEMD_USER_UNIT=fluidsynth.service >/tmp/synth.said
        grep -Eq '^(> )?chan 15,' /tmp/synth.said
    }
    wait_until 20 synth_said || { cat /tmp/synth.said; fail "FluidSynth did not list its channels ($1)"; return 1; }
    line=$(grep -E '^(> )?chan 0,' /tmp/synth.said | tail -n 1)
    echo "FluidSynth, $1: ${line#> }"
    case ${line#> } in
    "chan 0, sfont 1, bank 128, preset 0, "*) ;;
    *) fail "FluidSynth's channel 1 is not the drum kit ($1)" ;;
    esac
}

# no_listener: FluidSynth has no network socket, listening or not.
no_listener() {
    show ss -ltnup
    show sh -c 'ss -Htuanp | grep fluidsynth' && fail "FluidSynth has a network socket"
    show ls -l "/run/user/$pi_uid/fluidsynth"
}

# loudest SECONDS [PAD...]: records the loopback card's other end for that
# long while hitting the pads, half a second apart from a second in; prints
# the loudest sample.
loudest() {
    local seconds=$1 pad
    shift
    arecord -q -D plughw:Loopback,1,0 -f S16_LE -c 1 -r 48000 -t raw -d "$seconds" /tmp/sound.raw &
    sleep 1
    for pad in "$@"; do
        echo "hit $pad" >&4
        sleep 0.5
    done
    wait $!
    od -An -v -td2 -w2 /tmp/sound.raw | awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }'
}

# plays LABEL: every pad reaches the subscriber as its note, and the synth
# sounds (the pads again, into the loopback card, against a quiet second).
plays() {
    local quiet loud
    # shellcheck disable=SC2086 # two words each: button, note
    for pad in "0 46" "1 49" "2 40" "3 45" "4 36"; do play $pad; done
    sleep 3 # the open hi-hat rings on
    quiet=$(loudest 2)
    loud=$(loudest 4 4 2 4 2)
    { note_on 36; note_off 36; note_on 40; note_off 40; note_on 36; note_off 36; note_on 40; note_off 40; } >>/tmp/want
    expect "kick, snare, kick, snare ($1)"
    echo "the loopback card's loudest sample ($1): $quiet in a second of quiet, $loud with kick and snare"
    [ "$quiet" -lt 100 ] || fail "the synth sounds with no pad hit ($1)"
    [ "$loud" -ge 1000 ] || fail "the synth does not sound when the pads are hit ($1)"
}

if [ "${QD_BOOT:-1}" -eq 1 ]; then
    step "FluidSynth, before the reboot"
    wait_until 120 eval '[ -n "$(fluid_client)" ]' || fail "no client '$synth_name'"
    show as_pi systemctl --user status fluidsynth.service fluidsynth.socket --no-pager
    no_listener
    pi_synth_channels "started by the recipe"
    # README's way for pi to ask: the pipe, and the answer in pi's journal.
    echo "\$ su - pi: echo 'channels -verbose' > \$XDG_RUNTIME_DIR/fluidsynth; journalctl --user -u fluidsynth -n 20"
    su - pi -c "echo 'channels -verbose' > \$XDG_RUNTIME_DIR/fluidsynth; sleep 3; journalctl --user -u fluidsynth -n 20 --no-pager" \
        </dev/null >/tmp/asked 2>&1
    sed 's/^/    /' /tmp/asked
    grep -q 'chan 0, sfont 1, bank 128, preset 0' /tmp/asked || fail "pi's journal does not show FluidSynth's answer"
    next_boot
fi

step "the next boot: nobody logged in"
show loginctl list-sessions --no-legend
[ -z "$(loginctl list-sessions --no-legend | awk '$6 != "manager"')" ] || fail "someone is logged in"
wait_until 120 eval '[ -n "$(fluid_client)" ]' || give_up "no client '$synth_name' after the boot"
show as_pi systemctl --user status fluidsynth.service fluidsynth.socket --no-pager
show journalctl --no-pager -o short-monotonic _UID="$pi_uid" _SYSTEMD_USER_UNIT=fluidsynth.service
no_listener
show cat /proc/asound/cards
show systemctl show quorvelle-drums-headless.service -p UnitFileState -p ActiveState
pi_synth_channels "at boot"

plug_usb_kit harmonix
wait_until 30 eval '[ "$(system_unit ActiveState)" = active ]' || give_up "the headless unit did not start on plug"
wait_until 30 connected || fail "the bridge is not connected to '$synth_name'"
show aconnect -l
show journalctl --no-pager -o short-monotonic -u quorvelle-drums-headless.service
pi_synth_channels "with the bridge started"
subscribe
plays "on plug"

unplug
plug
initial_state >>/tmp/want
expect "the kit's state after the replug"
connected || fail "the bridge is not connected to '$synth_name' after the replug"
pi_synth_channels "after the replug"
plays "after the replug"

step "systemctl restart quorvelle-drums-headless.service"
show systemctl restart quorvelle-drums-headless.service
port_gone >>/tmp/want
expect "the old bridge's port goes"
unsubscribe
wait_until 30 connected || fail "the restarted bridge is not connected to '$synth_name'"
show aconnect -l
show journalctl --no-pager -o short-monotonic -u quorvelle-drums-headless.service
pi_synth_channels "after the restart"
subscribe
plays "after the restart"

unsubscribe
no_listener
stop_kit
finish
