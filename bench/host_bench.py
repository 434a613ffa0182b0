# SPDX-License-Identifier: MIT
"""The endurance and fault runs on the kernel stand-in (tests/standins):
random records, a long soak, refused writes.  Prints "TAG KEY VALUE" lines.

    host_bench.py BUILD_DIR OUT_DIR FUZZ_RECORDS SOAK_HITS
"""
import os
import random
import subprocess
import sys
import time

import standin
import endurance
from endurance import SETUP_EVENTS

build_dir, out_dir, fuzz_records, soak_hits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
feed = os.path.join(out_dir, "host_feed")


def say(tag, key, value):
    print(tag, key, value, flush=True)


def report(tag, outcome):
    for key, value in outcome.figures.items():
        say(tag, key, value)
    for fault in outcome.faults:
        print(tag, fault, file=sys.stderr)
    say(tag, "status", int(not outcome.passed))


def counters(bridge):
    """(writes through, writes refused), from the log's header alone."""
    log = standin.Log(bridge.log_path, records=False)
    return log.writes_done, log.refused


def host_feed(rig, *args):
    """Plays records into controller 0 with bench/host_feed, faster than Python could."""
    conn = rig.ctl[0].conn.fileno()
    subprocess.run([feed, str(conn)] + [str(a) for a in args], pass_fds=[conn], check=True)


def start(rig, log_data=1):
    rig.ctl[0].plug()
    bridge = rig.start(env={"QD_STANDIN_LOG_DATA": log_data})
    bridge.wait_announce()
    rig.ctl[0].accept()
    bridge.wait_writes(SETUP_EVENTS)
    return bridge


def rss_kb(pid, log_path):
    """Resident memory, less the stand-in's log mapping (it grows with every event)."""
    total, skip = 0, False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not line.startswith(("Rss", "Pss")):
                skip = len(head) >= 6 and head[5] == log_path
            elif head[0] == "Rss:" and not skip:
                total += int(head[1])
    return total


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fuzz():
    records = endurance.random_records(fuzz_records, random.Random(5))
    path = os.path.join(out_dir, "fuzz.bin")
    with open(path, "wb") as f:
        f.write(records)
    with standin.Rig() as rig:
        bridge = start(rig)
        outcome = endurance.random_run(bridge, rig.ctl[0], records, feed=lambda _: host_feed(rig, "file", path))
    report("fuzz.bridge", outcome)


def soak():
    tag = "soak.bridge"
    first = 1000
    with standin.Rig() as rig:
        bridge = start(rig, log_data=0)  # the counts are enough, and the log stays small
        pid, log_path = bridge.proc.pid, bridge.log_path
        host_feed(rig, "hits", first)
        bridge.wait_writes(SETUP_EVENTS + first, timeout=120)
        rss0, fds0 = rss_kb(pid, log_path), fd_count(pid)
        t0 = time.monotonic()
        host_feed(rig, "hits", soak_hits - first)
        done = bridge.wait_writes(SETUP_EVENTS + soak_hits, timeout=600)
        secs = time.monotonic() - t0
        rss1, fds1 = rss_kb(pid, log_path), fd_count(pid)
        writes, refused = counters(bridge)
    say(tag, "hits", soak_hits)
    say(tag, "events", writes - SETUP_EVENTS)
    say(tag, "rss_kb_first", rss0)
    say(tag, "rss_kb_end", rss1)
    say(tag, "fds_first", fds0)
    say(tag, "fds_end", fds1)
    say(tag, "seconds", "%.1f" % secs)
    say(tag, "status", int(not done or writes != SETUP_EVENTS + soak_hits or rss1 != rss0 or fds1 != fds0))


def refuse():
    with standin.Rig() as rig:
        bridge = start(rig)
        outcome = endurance.refusing_run(bridge, rig.ctl[0], 1000)
    report("refuse.bridge", outcome)


for run in (fuzz, refuse, soak):
    try:
        run()
    except Exception as e:  # one broken run must not hide the others' figures
        say(run.__name__ + ".bridge", "error", repr(e).replace(" ", "_")[:200])
        say(run.__name__ + ".bridge", "status", 1)
