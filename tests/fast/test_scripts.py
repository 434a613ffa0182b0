# SPDX-License-Identifier: MIT
"""The set-up the README's commands do: which packages scripts/lib.sh installs."""
import os
import subprocess
import textwrap

import pytest

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# dpkg and apt as a machine of that architecture with those packages installed
# ("name:arch" words) would answer; apt-get only writes down what it was asked.
FAKE_TOOLS = {
    "dpkg": 'echo "$QD_FAKE_ARCH"',
    "dpkg-query": textwrap.dedent("""\
        pkg=${@: -1}
        for have in $QD_FAKE_INSTALLED; do
            # A bare name matches a copy of any architecture, as dpkg-query's does.
            case $pkg in *:*) ;; *) have=${have%:*} ;; esac
            [ "$have" = "$pkg" ] && { printf 'install ok installed'; exit 0; }
        done
        echo "dpkg-query: no packages found matching $pkg" >&2
        exit 1"""),
    "apt-get": 'echo "$*" >>"$QD_FAKE_APT_LOG"',
    "sudo": 'exec "$@"',
}


@pytest.fixture
def fake_apt(tmp_path):
    for name, body in FAKE_TOOLS.items():
        path = tmp_path / name
        path.write_text("#!/bin/bash\n" + body + "\n")
        path.chmod(0o755)
    return tmp_path


@pytest.mark.parametrize("arch,installed,wanted,installs", [
    ("amd64", "", "libasound2-dev cmake", "libasound2-dev cmake"),
    ("amd64", "libasound2-dev:amd64 cmake:amd64", "libasound2-dev cmake", ""),
    # Another architecture's copy, as multiarch cross-building leaves, is not this machine's.
    ("amd64", "libasound2-dev:arm64", "libasound2-dev", "libasound2-dev"),
    ("arm64", "libasound2-dev:amd64 libasound2-dev:arm64", "libasound2-dev", ""),
    ("amd64", "python3-pytest:all", "python3-pytest", ""),
], ids=["none", "all-there", "only-a-foreign-copy", "both-copies", "arch-all"])
def test_need_packages(fake_apt, tmp_path, arch, installed, wanted, installs):
    apt_log = tmp_path / "apt.log"
    env = dict(os.environ, PATH="%s:%s" % (fake_apt, os.environ["PATH"]), QD_FAKE_ARCH=arch,
               QD_FAKE_INSTALLED=installed, QD_FAKE_APT_LOG=str(apt_log))
    subprocess.run(["bash", "-c", '. scripts/lib.sh && need_packages "$@"', "-", *wanted.split()],
                   cwd=top, env=env, check=True, stderr=subprocess.DEVNULL)
    asked = apt_log.read_text().splitlines() if apt_log.exists() else []
    if installs:
        assert asked[0].split()[0] == "update"
        assert asked[-1].split()[0] == "install" and asked[-1].split()[-len(installs.split()):] == installs.split()
    else:
        assert asked == []
