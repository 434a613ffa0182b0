# SPDX-License-Identifier: MIT
"""The shell scripts, as shellcheck reads them with the libraries they source
(.shellcheckrc says where those are, and which of its tips we do without)."""
import os
import re
import subprocess
from pathlib import Path

top = Path(__file__).resolve().parents[2]
SKIPPED = {".git", "__pycache__", ".pytest_cache"}


def shell_scripts():
    """Every *.sh and every file whose first line runs a shell, builds aside."""
    found = []
    for folder, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not (Path(folder) == top and d.startswith("build"))
                         and not (Path(folder) == top / "bench" and d == "build"))
        for name in sorted(files):
            path = Path(folder) / name
            if name.endswith(".sh"):
                found.append(path)
            elif path.suffix == "":
                with open(path, "rb") as f:
                    if re.match(rb"#!\S*(/|busybox |env )(ba|da)?sh\b", f.readline()):
                        found.append(path)
    return found


def test_shellcheck_finds_nothing():
    scripts = shell_scripts()
    # The tier's own scripts are among them: the walk did find the tree.
    assert top / "tests/fast/run" in scripts and top / "scripts/lib.sh" in scripts
    r = subprocess.run(["shellcheck", "-x", "-f", "gcc", *map(str, scripts)], cwd=top,
                       capture_output=True, text=True)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
