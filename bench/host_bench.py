"""The endurance and fault runs on the kernel stand-in (tests/standins):
random records, a long soak, refused writes.  Prints "TAG KEY VALUE" lines.

    host_bench.py BUILD_DIR OUT_DIR FUZZ_RECORDS SOAK_HITS
"""
import errno
import os
import random
import subprocess
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "standins"))
import standin  # noqa: E402
from kit import PAD_BY_BUTTON, PADS, VELOCITY  # noqa: E402

build_dir, out_dir, fuzz_records, soak_hits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
feed = os.path.join(out_dir, "host_feed")
SETUP_EVENTS = 3


def say(tag, key, value):
    print(tag, key, value, flush=True)


def counters(bridge):
    """(writes through, writes refused) from the log header, without reading the records."""
    with open(bridge.log_path, "rb") as f:
        h = standin.HEADER.unpack(f.read(standin.HEADER.size))
    return h[8], h[10]


def wait_writes(bridge, want, timeout=120.0):
    deadline = time.monotonic() + timeout
    while sum(counters(bridge)) < want:
        if bridge.proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def feed_hits(rig, n):
    subprocess.run([feed, str(rig.ctl[0].conn.fileno()), "hits", str(n)],
                   pass_fds=[rig.ctl[0].conn.fileno()], check=True)


def start(rig, log_data=1):
    rig.ctl[0].plug()
    bridge = rig.start(env={"QD_STANDIN_LOG_DATA": log_data})
    bridge.wait_announce()
    rig.ctl[0].accept()
    wait_writes(bridge, SETUP_EVENTS)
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


def random_records(n, rng):
    """Half any 8 bytes at all, half records near the real ones (types 1, 2, 0x81,
    0x82, numbers around 0-4, values 0, 1, -1 or any) so pads get hit often."""
    out = bytearray()
    for i in range(n):
        if i & 1:
            out += rng.randbytes(8)
        else:
            t = rng.choice((0x01, 0x81, 0x02, 0x82, 0x00, rng.randrange(256)))
            num = rng.choice((0, 1, 2, 3, 4, 5, rng.randrange(256)))
            val = rng.choice((0, 1, -1, 32767, -32768, rng.randrange(-32768, 32768)))
            out += standin.js_record(t, num, val, rng.randrange(1 << 32))
    return bytes(out)


def expected_notes(records):
    """(type, note, velocity) the bridge must send for these records, in order."""
    want = []
    for at in range(0, len(records), 8):
        value = int.from_bytes(records[at + 4:at + 6], "little", signed=True)
        type_, number = records[at + 6], records[at + 7]
        if type_ & 0x7f == 1 and number in PAD_BY_BUTTON:
            note = PAD_BY_BUTTON[number].note
            want.append((6, note, VELOCITY) if value else (7, note, 0))
    return want


def fuzz():
    tag = "fuzz.bridge"
    records = random_records(fuzz_records, random.Random(5))
    path = os.path.join(out_dir, "fuzz.bin")
    with open(path, "wb") as f:
        f.write(records)
    want = expected_notes(records)
    with standin.Rig() as rig:
        bridge = start(rig)
        conn = rig.ctl[0].conn.fileno()
        subprocess.run([feed, str(conn), "file", path], pass_fds=[conn], check=True)
        wait_writes(bridge, SETUP_EVENTS + len(want))
        time.sleep(0.5)  # anything more that was on its way
        alive = bridge.proc.poll() is None
        events = bridge.log().events[SETUP_EVENTS:]
        got = [(e.type, e.note, e.velocity) for e in events]
        # every event a note on channel 0, sent at once from our port to the subscribers
        bad = sum(1 for e in events if e.channel != 0 or e.queue != 253 or e.dest != (254, 0)
                  or e.type not in (6, 7) or e.note not in {pad.note for pad in PADS})
        rig.ctl[0].unplug()
        if alive:
            bridge.wait_stderr("Drum controller disconnected")
    say(tag, "records", fuzz_records)
    say(tag, "pad_records", len(want))
    say(tag, "events", len(got))
    say(tag, "wrong_events", bad + sum(1 for a, b in zip(got, want) if a != b) + abs(len(got) - len(want)))
    say(tag, "alive", int(alive))
    say(tag, "status", int(not alive or got != want or bad != 0))


def soak():
    tag = "soak.bridge"
    first = 1000
    with standin.Rig() as rig:
        bridge = start(rig, log_data=0)  # the counts are enough, and the log stays small
        pid, log_path = bridge.proc.pid, bridge.log_path
        feed_hits(rig, first)
        wait_writes(bridge, SETUP_EVENTS + first)
        rss0, fds0 = rss_kb(pid, log_path), fd_count(pid)
        t0 = time.monotonic()
        feed_hits(rig, soak_hits - first)
        done = wait_writes(bridge, SETUP_EVENTS + soak_hits, timeout=600)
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
    """Every tenth write refused, with errnos a sequencer can give: the hit after
    each refusal must go out alone, and the bridge must keep going."""
    tag = "refuse.bridge"
    hits, errnos = 1000, (errno.EIO, errno.EAGAIN, errno.ENOMEM, errno.ENXIO, errno.EFAULT)
    with standin.Rig() as rig:
        bridge = start(rig)
        conn = rig.ctl[0].conn
        refused_at = set()
        for i in range(hits):
            if i % 10 == 5:
                bridge.refuse_writes(1, errnos[i // 10 % len(errnos)])
                refused_at.add(i)
            conn.send(standin.js_record(standin.JS_BUTTON, PADS[i // 2 % len(PADS)].button, int(not i & 1)))
            if not wait_writes(bridge, SETUP_EVENTS + i + 1, timeout=5):
                break
        alive = bridge.proc.poll() is None
        writes = bridge.log().writes[SETUP_EVENTS:]
    want = [(6 if not i & 1 else 7, PADS[i // 2 % len(PADS)].note) for i in range(hits)]
    # one event per write, the refused one not sent again with the next
    got = [(w.errno != 0, [(e.type, e.note) for e in w.events]) for w in writes]
    ok = len(got) == hits and all(
        refused == (i in refused_at) and evs == [want[i]] for i, (refused, evs) in enumerate(got))
    say(tag, "hits", hits)
    say(tag, "refused", sum(1 for r, _ in got if r))
    say(tag, "written", sum(1 for r, _ in got if not r))
    say(tag, "alive", int(alive))
    say(tag, "status", int(not (ok and alive)))


for run in (fuzz, refuse, soak):
    try:
        run()
    except Exception as e:  # one broken run must not hide the others' figures
        say(run.__name__ + ".bridge", "error", repr(e).replace(" ", "_")[:200])
        say(run.__name__ + ".bridge", "status", 1)
