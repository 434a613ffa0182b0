# SPDX-License-Identifier: MIT
"""The VM and system tiers' scenarios, found by their files: every
tests/vm/scenarios/*.sh and tests/system/scenarios/*.sh, each with a short
header of "#: KEY: VALUE" lines that says how it runs.

    #: releases: 13        the releases it runs on (default: every one)
    #: packages: rtkit     packages it installs itself from .debs (system tier)
    #: cases: both last    one run for each, with it as the argument
    #: cases: kits         one run for each kit of tables/kits.tsv, by its key
    #: runner: test_synth.py   run by that test of the tier, not by the tier's table
    #: alone: it times the synth's sound   why it runs with no other guest
                           beside it (the tiers run the rest in lanes)

A new scenario is one file.  A header the collector cannot read, a release
that is in no row of tables/releases.tsv, or a runner that does not name the
scenario is a collection error: no scenario file goes unrun unnoticed.  The
exit statuses are guest/status.sh's."""
import os
import re
from collections import namedtuple

from kit import KITS
from release import read_releases

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TESTS = os.path.join(HARNESS, "..")
KEYS = ("releases", "packages", "cases", "runner", "alone")

Scenario = namedtuple("Scenario", "name path releases packages cases runner alone")


class CollectionError(Exception):
    pass


def read_status(path=os.path.join(HARNESS, "guest", "status.sh")):
    """guest/status.sh's statuses by name: {'failed': 1, 'skip': 77, ...}."""
    with open(path) as f:
        return {m.group(1): int(m.group(2)) for m in re.finditer(r"^status_(\w+)=(\d+)$", f.read(), re.M)}


STATUS = read_status()


def read_header(path):
    """The scenario's "#: KEY: VALUE" lines, as a dict of word lists."""
    header = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.startswith("#:"):
                continue
            key, colon, value = line[2:].partition(":")
            key = key.strip()
            if not colon or key not in KEYS or key in header:
                raise CollectionError(f"{path}:{number}: want one '#: KEY: VALUE' for each of {', '.join(KEYS)}")
            header[key] = value.split()
    return header


def read_scenario(path, release_numbers):
    header = read_header(path)
    name = os.path.basename(path)
    releases = header.get("releases", release_numbers)
    unknown = [r for r in releases if r not in release_numbers]
    if not releases or unknown:
        raise CollectionError(f"{path}: runs on releases {releases}, not rows of tables/releases.tsv")
    cases = header.get("cases", [])
    if cases == ["kits"]:
        cases = [kit.key for kit in KITS]
    runner = (header.get("runner") or [None])[0]
    if runner:
        runner_path = os.path.join(os.path.dirname(os.path.dirname(path)), runner)
        if not os.path.isfile(runner_path) or name not in open(runner_path).read():
            raise CollectionError(f"{path}: its runner {runner} does not run it")
    alone = " ".join(header.get("alone", [])) or None
    return Scenario(name, path, releases, header.get("packages", []), [(c,) for c in cases] or [()], runner, alone)


def collect(tier):
    """The scenarios of tests/TIER/scenarios, by name."""
    folder = os.path.join(TESTS, tier, "scenarios")
    numbers = [r.number for r in read_releases()]
    return [read_scenario(os.path.join(folder, f), numbers)
            for f in sorted(os.listdir(folder)) if f.endswith(".sh")]


# host/boot's own statuses: faults of the harness too.
USAGE, NO_STATUS, PANICKED = 2, 125, 126
HOST_FAULTS = {USAGE: "a usage error of host/boot", NO_STATUS: "the guest reported no exit status",
               PANICKED: "the guest kernel panicked"}


def said(log, label):
    """The scenario's "LABEL: ..." lines, joined."""
    return "; ".join(m.group(1).strip() for m in re.finditer(rf"^{label}: (.*)$", log, re.M))


def judge(rc, log, what, reached_end):
    """The pytest outcome of a scenario that exited with rc and wrote log:
    passed (with reached_end: it got to its PASS, not out early with 0),
    failed checks, skipped, or a fault of the harness, each saying so."""
    import pytest
    if rc == 0:
        assert reached_end, f"{what}: status 0 without reaching PASS"
    elif rc == STATUS["skip"]:
        pytest.skip(f"{what}: {said(log, 'SKIP') or 'skipped'}")
    elif rc == STATUS["failed"]:
        pytest.fail(f"{what}: checks failed: {said(log, 'FAIL')}", pytrace=False)
    else:
        why = said(log, "BROKEN") if rc == STATUS["broken"] else HOST_FAULTS.get(rc, f"status {rc}")
        pytest.fail(f"{what}: BROKEN, a fault of the harness, not a failed check: {why}", pytrace=False)


def marks(scenario):
    """The pytest marks of a scenario's runs: alone, when its header says so."""
    import pytest
    return [pytest.mark.alone] if scenario.alone else []


def runs(tier, name):
    """Decorates the test that runs a scenario of its own (its header's
    runner) with that scenario's marks."""
    scenario = next(s for s in collect(tier) if s.name == name)

    def decorate(test):
        for mark in marks(scenario):
            test = mark(test)
        return test
    return decorate


def pytest_configure(config):
    """As the tiers' pytest hook: the alone mark, for a test that shares the
    machine with no other guest (host/lib.sh's run_tier)."""
    config.addinivalue_line("markers", "alone: runs with no other guest beside it")


def pytest_collection_modifyitems(items):
    """As the tiers' pytest hook: the tests last collected first, the newest
    releases and arm64, the slowest guests, so that the lanes end together
    rather than with one slow guest running on its own."""
    items.reverse()


def pytest_sessionfinish(session, exitstatus):
    """As the VM and system tiers' pytest hook (their conftest.py): a
    run in which every scenario was skipped and none passed or failed tested
    nothing, and exits with the skip status, which ctest shows as skipped."""
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter else {}
    if exitstatus == 0 and stats.get("skipped") and not stats.get("passed"):
        session.exitstatus = STATUS["skip"]
