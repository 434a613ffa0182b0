# SPDX-License-Identifier: MIT
"""The Debian releases the harness runs (tables/releases.tsv, which host/lib.sh reads
too), for the tiers' tables."""
import os
from collections import namedtuple

Release = namedtuple("Release", "number suite packages")

TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tables")


def read_releases(path=os.path.join(TABLES, "releases.tsv")):
    """The rows of releases.tsv, oldest first; "-" is an empty list."""
    releases = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                number, suite, packages = line.split("\t")
                releases.append(Release(number, suite, [] if packages == "-" else packages.split()))
    return releases


def host_suite(path="/etc/os-release"):
    with open(path) as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def releases_from_here():
    """The releases from this machine's own on (all of them on a machine of none
    of them), as releases_from_here in lib.sh: a package built here names its
    libraries as this release does, which the older ones may not have."""
    releases = read_releases()
    suites = [r.suite for r in releases]
    here = host_suite()
    return releases[suites.index(here):] if here in suites else releases
