# SPDX-License-Identifier: MIT
# Each scenario boots Debian's kernel under QEMU and checks, inside the guest,
# what a real subscriber received.  The scenarios are the files of scenarios/,
# each run as its header says (python/scenario_files.py in the harness), their exit
# statuses guest/status.sh's; those with a runner of their own (synth.sh,
# demo.sh) run there.  The same scenarios run on every guest tests/vm/run made
# ready (QD_VM_GUESTS: RELEASE/ARCH), each on that release's own kernel and
# programs and that architecture's bridge and helpers.
import os
import re
import subprocess
from collections import Counter

import pytest

from listen import assert_beat_heard, note_ons
from scenario_files import collect, judge, marks, runs

here = os.path.dirname(os.path.abspath(__file__))

# The guests tests/vm/run made ready, and why any other could not be:
# "RELEASE/ARCH: reason" lines.  Run by hand, this machine's own.
guests = os.environ.get('QD_VM_GUESTS', '').split()
not_ready = dict(line.split(': ', 1) for line in os.environ.get('QD_VM_NOT_READY', '').splitlines() if line)
boot = os.path.join(here, '..', 'harness', 'host', 'boot')

# Each scenario with each of its cases on each guest of a release it runs on.
cases = [pytest.param(guest, (s.name, *case), marks=marks(s), id=f'{guest}-{" ".join((s.name, *case))}')
         for guest in (guests + sorted(not_ready)) or ['default']
         for s in collect('vm') if not s.runner and (guest == 'default' or guest.split('/')[0] in s.releases)
         for case in s.cases]


@pytest.mark.parametrize('guest, scenario', cases)
def test_scenario(guest, scenario, tmp_path):
    if guest in not_ready:
        pytest.skip(f'no {guest} guest: {not_ready[guest]}')
    env = dict(os.environ)
    if guest != 'default':
        env['QD_RELEASE'], env['QD_ARCH'] = guest.split('/')
    rc = subprocess.call([boot, '--logs', str(tmp_path), *scenario], env=env)
    console = (tmp_path / 'console.log').read_text(errors='replace')
    if rc != 0:
        print(console)
    judge(rc, console, ' '.join(scenario), re.search(r'^PASS\r?$', console, re.M) is not None)


@runs('vm', 'demo.sh')
def test_demo(tmp_path):
    """scripts/demo leaves, where it is run, a MIDI file with every hit of its beat
    and FluidSynth's rendering in which they are heard, and shows the beat as a
    drum grid, not the harness's lines."""
    proc = subprocess.run([os.path.join(here, '..', '..', 'scripts', 'demo')], cwd=tmp_path,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert proc.returncode == 0, proc.stdout
    midi, wav = tmp_path / 'quorvelle-demo.mid', tmp_path / 'quorvelle-demo.wav'
    assert str(midi) in proc.stdout and str(wav) in proc.stdout, proc.stdout
    hits, _ = note_ons(midi.read_bytes())
    # Kick 36, snare 40, tom 45, hi-hat 46, crash 49, as the demo's two bars play them.
    assert Counter(note for _, note in hits) == {36: 6, 40: 4, 45: 2, 46: 13, 49: 2}, proc.stdout
    assert_beat_heard(wav, midi.read_bytes())
    shown = {}
    for line in proc.stdout.splitlines():
        label, _, cells = line.partition('|')
        pad = (label.split() or [''])[0]
        if cells and pad in DEMO_GRID:
            shown[pad] = cells.replace(' ', '').replace('|', '')
    assert shown == {pad: cells.replace(' ', '') for pad, cells in DEMO_GRID.items()}, proc.stdout
    assert not re.search(r'^(PASS|\[ *[0-9]+\.[0-9]+\] .*)$', proc.stdout, re.M), proc.stdout


# The demo's two bars as its grid shows them, a column a sixteenth.
DEMO_GRID = {
    'blue': 'x-x-x-x-x-x-x-x- x-x-x-x-x-------',
    'green': 'x--------------- --------------x-',
    'red': '----x-------x--- ----x-------x---',
    'yellow': '---------------- ----------x-x---',
    'orange': 'x-------x-x----- x-------x-----x-',
}
