# Each scenario boots Debian's kernel under QEMU and checks, inside the guest,
# what a real subscriber received; its exit status is the number of failed checks.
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


@pytest.mark.parametrize('scenario', scenarios, ids=' '.join)
def test_scenario(scenario, tmp_path):
    log = tmp_path / 'console.log'
    rc = subprocess.call([os.path.join(here, 'boot'), '--log', str(log), *scenario])
    console = log.read_text(errors='replace')
    assert rc == 0, console
    # Reached its end, not left early with a zero status.
    assert any(line.strip() == 'PASS' for line in console.splitlines()), console
