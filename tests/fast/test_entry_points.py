# SPDX-License-Identifier: MIT
"""The stand-in sees the calls it stands in for through whichever libc entry point a
build reaches them by: a hardened build (-D_FORTIFY_SOURCE) calls __open_2 or
__read_chk where a plain one calls open or read, and one it missed would go
past it to the real device (or the real /proc, for the connector)."""
import errno
import json
import os
import re
import subprocess
import sys

import pytest

import standin
from drums import press
from kit import BLUE, DEVICE_PATHS

# A libc name by which a program reaches open, read, write, ioctl or close.
STOOD_IN = re.compile(r"(__)?(open|openat|read|write|ioctl|close)(64)?(_2|_chk)?")


def symbols(path, *nm_args):
    out = subprocess.run(["nm", "-D", *nm_args, path], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines()}


@pytest.mark.parametrize("program", [standin.bridge_path, standin.connect_path], ids=os.path.basename)
def test_every_entry_point_the_build_imports_is_stood_in(program):
    libs = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    (libasound,) = re.findall(r"libasound\.so\S* => (\S+)", libs)
    imported = symbols(program, "--undefined-only") | symbols(libasound, "--undefined-only")
    wanted = {name for name in imported if STOOD_IN.fullmatch(name)}
    # What the program and alsa-lib open the devices (and /proc) with, at the least.
    assert {"open", "__open_2", "read", "write", "ioctl", "close"} <= wanted
    assert wanted <= symbols(standin.preload_path, "--defined-only")


# Opens link 0 through one entry point, reads it twice through another and closes it;
# prints what each read gave: the bytes, or the errno.
CALLER = r"""
import ctypes, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
open_entry, read_entry, path = sys.argv[1], sys.argv[2], sys.argv[3].encode()
at = (-100,) if "openat" in open_entry else ()  # AT_FDCWD
fd = libc[open_entry](*at, path, os.O_RDONLY)
buf = ctypes.create_string_buffer(64)
check = (64,) if read_entry == "__read_chk" else ()
got = []
for _ in range(2):
    n = libc[read_entry](fd, buf, 8, *check)
    got.append(buf.raw[:n].hex() if n >= 0 else ctypes.get_errno())
libc.close(fd)
print(json.dumps([fd >= 0, got]))
"""

ENTRY_POINTS = [
    ("open", "read"),
    ("open64", "__read_chk"),
    ("openat", "read"),
    ("openat64", "__read_chk"),
    ("__open_2", "read"),
    ("__open64_2", "__read_chk"),
    ("__openat_2", "read"),
    ("__openat64_2", "__read_chk"),
]


@pytest.mark.parametrize("open_entry,read_entry", ENTRY_POINTS)
def test_entry_point_reaches_the_stand_in(rig, open_entry, read_entry):
    rig.ctl[0].plug()
    env = dict(LD_PRELOAD=standin.preload_path, QD_STANDIN_DIR=rig.dir)
    caller = subprocess.Popen([sys.executable, "-c", CALLER, open_entry, read_entry, DEVICE_PATHS[0]],
                              env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert rig.ctl[0].accept()
        record = press(BLUE)
        rig.ctl[0].send(record, standin.EINTR_PACKET)
        out, _ = caller.communicate(timeout=5)
    finally:
        caller.kill()
    assert json.loads(out) == [True, [record.hex(), errno.EINTR]]
    log = standin.Log(rig.dir + "/log")
    assert log.ctl_open_results == [(0, 0)] and log.ctl_closes == [0]
