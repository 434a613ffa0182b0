# SPDX-License-Identifier: MIT
# Each scenario boots the whole Debian 12 system, installs the package built from
# this tree with dpkg and checks, inside, what the real system does with it; its
# exit status is the number of failed checks.  The logs stay in
# $QD_BUILD_DIR/tests/system-logs/SCENARIO/ (scenario.log, console.log,
# journal.log) and the scenario's own log is printed, pass or fail.
import os
import subprocess
import time
from pathlib import Path

import pytest

here = Path(__file__).resolve().parent
build_dir = Path(os.environ.get('QD_BUILD_DIR', here.parents[1] / 'build'))

scenarios = ['seat.sh', 'enabled.sh', 'headless.sh', 'upgrade.sh']


@pytest.mark.parametrize('scenario', scenarios)
def test_scenario(scenario):
    logs = build_dir / 'tests' / 'system-logs' / scenario.removesuffix('.sh')
    start = time.monotonic()
    rc = subprocess.call([here / 'boot', '--logs', logs, scenario])
    took = time.monotonic() - start
    log = (logs / 'scenario.log').read_text(errors='replace')
    print(f'\n===== {scenario}: exit status {rc} after {took:.0f} s; logs in {logs}\n{log}')
    if rc != 0 and not log.strip():
        console = (logs / 'console.log').read_text(errors='replace')
        print(f'===== console, last lines\n{console[-6000:]}')
    assert rc == 0, f'{scenario}: exit status {rc}, see above and {logs}'
    # Reached its end, not left early with a zero status.
    assert log.rstrip().endswith('PASS'), f'{scenario} did not end with PASS'
