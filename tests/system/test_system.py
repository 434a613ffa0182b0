# SPDX-License-Identifier: MIT
# Each scenario boots a whole Debian system, one of each release in
# tests/harness/tables/releases.tsv from this machine's own on (a package built here
# names alsa-lib as this release does, which older ones do not have), installs
# the package built from this tree with dpkg and checks, inside, what the real
# system does with it.  The scenarios are the files of scenarios/, each run as
# its header says (python/scenario_files.py in the harness), their exit statuses
# guest/status.sh's.  The logs stay in
# $QD_BUILD_DIR/tests/system-logs/RELEASE/SCENARIO/ (scenario.log, console.log,
# journal.log) and the scenario's own log is printed, pass or fail.
#
# A guest kernel that panics is a fault of the emulated machine, not a failed
# check: boot --system ends that run at once, and the scenario runs once more
# (the first run's logs stay beside, in SCENARIO-panicked/).
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from release import releases_from_here
from scenario_files import PANICKED, collect, judge, marks

here = Path(__file__).resolve().parent
harness = here.parent / 'harness' / 'host'
build_dir = Path(os.environ.get('QD_BUILD_DIR', here.parents[1] / 'build'))

scenarios = {s.name: s for s in collect('system')}
cases = [pytest.param(r.number, s.name, case, marks=marks(s), id=' '.join([r.number, s.name, *case]))
         for r in releases_from_here() for s in scenarios.values()
         if r.number in s.releases for case in s.cases]


def boot_system(release, scenario, logs, files=(), args=(), **env):
    """Runs one scenario on a whole system of that release, with these files
    (boot --system's --file arguments): (exit status, seconds)."""
    start = time.monotonic()
    rc = subprocess.call([harness / 'boot', '--system', '--logs', logs, *files, scenario, *args],
                         env={**os.environ, 'QD_RELEASE': release, **env})
    return rc, time.monotonic() - start


def packages_for(release, scenario):
    """boot --system's --file arguments for the .debs the scenario installs itself."""
    in_image = next(r.packages for r in releases_from_here() if r.number == release)
    packages = [p for p in scenarios[scenario].packages if p not in in_image]
    if not packages:
        return []
    debs = subprocess.run([harness / 'image-debs', *packages],
                          env={**os.environ, 'QD_RELEASE': release},
                          stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    assert debs, f'no .debs for {packages}'
    return [arg for deb in debs for arg in ('--file', deb)]


@pytest.mark.parametrize('release, scenario, args', cases)
def test_scenario(release, scenario, args):
    logs = build_dir / 'tests' / 'system-logs' / release / '-'.join([scenario.removesuffix('.sh'), *args])
    files = packages_for(release, scenario)
    rc, took = boot_system(release, scenario, logs, files, args)
    if rc == PANICKED:
        panicked = logs.with_name(logs.name + '-panicked')
        shutil.rmtree(panicked, ignore_errors=True)
        logs.rename(panicked)
        print(f'\n===== Debian {release}, {scenario}: the guest kernel panicked after {took:.0f} s '
              f'(logs in {panicked}); once more')
        rc, took = boot_system(release, scenario, logs, files, args)
    log = (logs / 'scenario.log').read_text(errors='replace')
    print(f'\n===== Debian {release}, {scenario}: exit status {rc} after {took:.0f} s; logs in {logs}\n{log}')
    if rc != 0 and not log.strip():
        console = (logs / 'console.log').read_text(errors='replace')
        print(f'===== console, last lines\n{console[-6000:]}')
    judge(rc, log, f'{scenario} (logs in {logs})', log.rstrip().endswith('PASS'))


def test_a_kernel_panic_ends_the_run_as_a_fault_of_the_harness(tmp_path):
    """A guest kernel that panics ends the run at once with boot --system's own
    status, neither a scenario's status nor a time-out."""
    # With an initramfs init that is not there, the kernel mounts the root
    # itself, cannot find it by its label, and panics.
    release = releases_from_here()[0].number
    rc, took = boot_system(release, 'seat.sh', tmp_path, QD_KERNEL_APPEND='rdinit=/nonexistent',
                           QD_SYSTEM_TIMEOUT='600')
    print(f'\n===== Debian {release}, a kernel panic: exit status {rc} after {took:.0f} s')
    assert rc == PANICKED, (tmp_path / 'console.log').read_text(errors='replace')[-3000:]
    assert (tmp_path / 'scenario.log').read_text() == ''
