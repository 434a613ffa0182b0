# SPDX-License-Identifier: MIT
# Each scenario boots a whole Debian system, one of each release in
# tests/harness/releases.tsv from this machine's own on (a package built here
# names alsa-lib as this release does, which older ones do not have), installs
# the package built from this tree with dpkg and checks, inside, what the real system does with it; its exit status is the
# number of failed checks.  The logs stay in
# $QD_BUILD_DIR/tests/system-logs/RELEASE/SCENARIO/ (scenario.log, console.log,
# journal.log) and the scenario's own log is printed, pass or fail.
import os
import subprocess
import time
from pathlib import Path

import pytest

from release import releases_from_here

here = Path(__file__).resolve().parent
harness = here.parent / 'harness'
build_dir = Path(os.environ.get('QD_BUILD_DIR', here.parents[1] / 'build'))

# Every release runs these; a release's row adds those only it runs.
scenarios = ['seat.sh', 'enabled.sh', 'headless.sh', 'upgrade.sh', 'realtime.sh']
# The packages a scenario installs itself, as .debs fetched for the release's
# image (the guests have no network).
scenario_packages = {'realtime.sh': ['rtkit']}
cases = [(r.number, scenario) for r in releases_from_here() for scenario in scenarios + r.only_scenarios]


@pytest.mark.parametrize('release, scenario', cases, ids=[f'{r} {s}' for r, s in cases])
def test_scenario(release, scenario):
    logs = build_dir / 'tests' / 'system-logs' / release / scenario.removesuffix('.sh')
    env = {**os.environ, 'QD_RELEASE': release}
    files = []
    if scenario in scenario_packages:
        debs = subprocess.run([harness / 'image-debs', *scenario_packages[scenario]], env=env,
                              stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        assert debs, f'no .debs for {scenario_packages[scenario]}'
        files = [arg for deb in debs for arg in ('--file', deb)]
    start = time.monotonic()
    rc = subprocess.call([harness / 'boot-system', '--logs', logs, *files, scenario], env=env)
    took = time.monotonic() - start
    log = (logs / 'scenario.log').read_text(errors='replace')
    print(f'\n===== Debian {release}, {scenario}: exit status {rc} after {took:.0f} s; logs in {logs}\n{log}')
    if rc != 0 and not log.strip():
        console = (logs / 'console.log').read_text(errors='replace')
        print(f'===== console, last lines\n{console[-6000:]}')
    assert rc == 0, f'{scenario}: exit status {rc}, see above and {logs}'
    # Reached its end, not left early with a zero status.
    assert log.rstrip().endswith('PASS'), f'{scenario} did not end with PASS'
