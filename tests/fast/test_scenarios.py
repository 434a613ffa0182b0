# SPDX-License-Identifier: MIT
"""The VM and system tiers' scenarios as the collector finds them (the harness's
python/scenario_files.py): every file is run by something, and a header the
collector cannot act on stops the collection instead of leaving a file unrun."""
from pathlib import Path

import pytest

from kit import KITS
from scenario_files import HOST_FAULTS, STATUS, CollectionError, collect, read_scenario

top = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize('tier', ['vm', 'system'])
def test_every_scenario_file_is_collected(tier):
    on_disk = {p.name for p in (top / 'tests' / tier / 'scenarios').glob('*.sh')}
    assert on_disk and {s.name for s in collect(tier)} == on_disk


def scenario_file(tmp_path, header):
    (tmp_path / 'scenarios').mkdir()
    (tmp_path / 'test_runner.py').write_text("boot('known.sh')\n")
    path = tmp_path / 'scenarios' / 'known.sh'
    path.write_text('# shellcheck shell=dash\n' + header + '. /guest_lib.sh\nfinish\n')
    return path


@pytest.mark.parametrize('header, error', [
    ('#: release: 13\n', "want one '#: KEY: VALUE'"),
    ('#: cases: a\n#: cases: b\n', "want one '#: KEY: VALUE'"),
    ('#: releases 13\n', "want one '#: KEY: VALUE'"),
    ('#: releases: 11\n', 'not rows of tables/releases.tsv'),
    ('#: releases:\n', 'not rows of tables/releases.tsv'),
    ('#: runner: test_other.py\n', 'does not run it'),
])
def test_a_header_it_cannot_act_on_fails_the_collection(tmp_path, header, error):
    with pytest.raises(CollectionError, match=error):
        read_scenario(str(scenario_file(tmp_path, header)), ['12', '13'])


@pytest.mark.parametrize('header, releases, packages, cases, runner', [
    ('', ['12', '13'], [], [()], None),
    ('#: releases: 13\n#: packages: rtkit sudo\n', ['13'], ['rtkit', 'sudo'], [()], None),
    ('#: cases: both none\n', ['12', '13'], [], [('both',), ('none',)], None),
    ('#: cases: kits\n', ['12', '13'], [], [(kit.key,) for kit in KITS], None),
    ('#: runner: test_runner.py\n', ['12', '13'], [], [()], 'test_runner.py'),
])
def test_the_header_says_how_it_runs(tmp_path, header, releases, packages, cases, runner):
    s = read_scenario(str(scenario_file(tmp_path, header)), ['12', '13'])
    assert (s.releases, s.packages, s.cases, s.runner) == (releases, packages, cases, runner)


def test_a_scenario_status_is_none_the_host_gives_of_its_own():
    statuses = {STATUS['failed'], STATUS['skip'], STATUS['broken'], STATUS['reboot']}
    assert len(statuses) == 4 and 0 not in statuses and not statuses & set(HOST_FAULTS)
