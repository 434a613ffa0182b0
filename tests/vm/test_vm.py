# SPDX-License-Identifier: MIT
# Each scenario boots Debian's kernel under QEMU and checks, inside the guest,
# what a real subscriber received; its exit status is the number of failed checks.
# The same scenarios run on every architecture tests/vm/run made ready
# (QD_VM_ARCHES), each on that architecture's own kernel, bridge and helpers.
import os
import subprocess

import pytest

here = os.path.dirname(os.path.abspath(__file__))

scenarios = [
    ('pads.sh',),
    ('unplug.sh',),
    ('controllers.sh', 'both'),
    ('controllers.sh', 'second'),
    ('controllers.sh', 'stale-first'),
    ('controllers.sh', 'none'),
    ('controllers.sh', 'stale'),
    ('controllers.sh', 'no-sequencer'),
    ('usb.sh', 'harmonix'),
    ('usb.sh', 'madcatz'),
]

host_arch = subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True,
                           check=True).stdout.strip()
# The guests tests/vm/run made ready, and why any other could not be: "ARCH: reason" lines.
arches = os.environ.get('QD_VM_ARCHES', host_arch).split()
not_ready = dict(line.split(': ', 1) for line in os.environ.get('QD_VM_NOT_READY', '').splitlines() if line)


@pytest.mark.parametrize('scenario', scenarios, ids=' '.join)
@pytest.mark.parametrize('arch', arches + sorted(not_ready))
def test_scenario(arch, scenario, tmp_path):
    if arch in not_ready:
        pytest.skip(f'no {arch} guest: {not_ready[arch]}')
    log = tmp_path / 'console.log'
    rc = subprocess.call([os.path.join(here, 'boot'), '--log', str(log), *scenario],
                         env={**os.environ, 'QD_ARCH': arch})
    console = log.read_text(errors='replace')
    assert rc == 0, f'exit status {rc}\n{console}'
    # Reached its end, not left early with a zero status.
    assert 'PASS' in console, console


def midi_note_ons(data):
    """Counts note-ons (velocity > 0) by note in a standard MIDI file."""
    assert data[:4] == b'MThd', data[:16]
    at = 8 + int.from_bytes(data[4:8], 'big')
    counts = {}
    while at < len(data):
        assert data[at:at + 4] == b'MTrk', (at, data[at:at + 8])
        end = at + 8 + int.from_bytes(data[at + 4:at + 8], 'big')
        at += 8
        status = 0
        while at < end:
            while data[at] & 0x80:  # delta time
                at += 1
            at += 1
            if data[at] & 0x80:
                status = data[at]
                at += 1
            if status == 0xff:  # meta: type, length, data
                at += 1
                length = 0
                while True:
                    length = length << 7 | data[at] & 0x7f
                    at += 1
                    if not data[at - 1] & 0x80:
                        break
                at += length
                continue
            size = 1 if status & 0xf0 in (0xc0, 0xd0) else 2
            if status & 0xf0 == 0x90 and data[at + 1] > 0:
                counts[data[at]] = counts.get(data[at], 0) + 1
            at += size
    return counts


def test_demo(tmp_path):
    """scripts/demo leaves, where it is run, a MIDI file with every hit of its beat."""
    proc = subprocess.run([os.path.join(here, '..', '..', 'scripts', 'demo')], cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert proc.returncode == 0, proc.stdout
    midi = tmp_path / 'quorvelle-demo.mid'
    assert str(midi) in proc.stdout
    # Kick 36, snare 40, tom 45, hi-hat 46, crash 49, as the demo's two bars play them.
    assert midi_note_ons(midi.read_bytes()) == {36: 6, 40: 4, 45: 2, 46: 13, 49: 2}, proc.stdout
