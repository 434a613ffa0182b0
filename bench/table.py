# SPDX-License-Identifier: MIT
"""Turns the "TAG KEY VALUE" lines of the VM and stand-in runs into bench/RESULTS.md.

    table.py VM_DATA HOST_DATA QEMU_VERSION GUEST_KERNEL

Exits 1 when a goal is missed or an endurance run failed."""
import datetime
import os
import platform
import statistics
import sys

vm_path, host_path, qemu_version, guest_kernel = sys.argv[1:5]
data = {}
for path in (vm_path, host_path):
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 3:
                data.setdefault(parts[0], {})[parts[1]] = parts[2]


def get(tag, key):
    v = data.get(tag, {}).get(key)
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def round_values(prog, key, run="cpu"):
    vals = [get(t, key) for t in data if t.startswith("%s.%s." % (run, prog)) and get(t, "status") == 0]
    return [v for v in vals if v is not None]


def rounds(prog, key, run="cpu"):
    """The median over the rounds of the CPU runs, or None."""
    vals = round_values(prog, key, run)
    return statistics.median(vals) if vals else None


def spread(prog, key, run="cpu"):
    """us() of the median, with the lowest and highest round when there are several,
    and how often the program slept per hit."""
    vals = round_values(prog, key, run)
    sleeps = rounds(prog, "sleeps_per_hit", run)
    text = us(rounds(prog, key, run))
    if len(vals) >= 2:
        text += " (%.2f-%.2f)" % (min(vals) / 1000, max(vals) / 1000)
    if sleeps is not None:
        text += ", %.2f sleeps" % sleeps
    return text


def us(ns):
    return "n/a" if ns is None else "%.2f us" % (ns / 1000)


def ratio(a, b):
    return None if a is None or not b else a / b


def fmt_ratio(r):
    return "n/a" if r is None else "%.2fx" % r


rows, failed = [], []


def row(what, bridge, fwd, r, goal, ok):
    verdict = "" if ok is None else ("pass" if ok else "MISSED")
    if ok is False:
        failed.append(what)
    rows.append("| %s | %s | %s | %s | %s | %s |" % (what, bridge, fwd, r, goal, verdict))


def syscalls(prog):
    d = data.get("sys.%s" % prog, {})
    hits = get("sys.%s" % prog, "hits")
    if not hits or get("sys.%s" % prog, "status") != 0:
        return None, "n/a"
    calls = {k[6:]: int(v) for k, v in d.items() if k.startswith("calls_") and k != "calls_total"}
    text = " + ".join("%.2f %s" % (n / hits, name) for name, n in sorted(calls.items()))
    return calls, text


# 1. system calls per hit
b_calls, b_text = syscalls("bridge")
f_calls, f_text = syscalls("forwarder")
hits = get("sys.bridge", "hits")
ok = b_calls is not None and b_calls == {"read": hits, "write": hits}
row("System calls per hit (strace -c -f, %s hits, real kernel)" % ("%d" % hits if hits else "n/a"),
    b_text, f_text, "", "1 read + 1 write", ok)

# 2. CPU per hit
n_rounds = len([t for t in data if t.startswith("cpu.bridge.")])
cpu_hits = get("cpu.bridge.1", "hits")
b, f = rounds("bridge", "cpu_ns_per_hit"), rounds("forwarder", "cpu_ns_per_hit")
r = ratio(b, f)
row("CPU per hit, user+system (median of %d runs of %s hits, real kernel)"
    % (n_rounds, "%d" % cpu_hits if cpu_hits else "n/a"), spread("bridge", "cpu_ns_per_hit"),
    spread("forwarder", "cpu_ns_per_hit"), fmt_ratio(r), "<= 1.2x",
    r is not None and r <= 1.2)
b, f = rounds("bridge", "cpu_ns_per_hit", "burst"), rounds("forwarder", "cpu_ns_per_hit", "burst")
r = ratio(b, f)
row("CPU per hit, bursts of 16 records back to back (as above)", spread("bridge", "cpu_ns_per_hit", "burst"),
    spread("forwarder", "cpu_ns_per_hit", "burst"), fmt_ratio(r), "<= 1.2x", r is not None and r <= 1.2)

# 3. latency, from the kit's report to the subscriber's receipt
for key, name, goal in (("lat_p50_ns", "p50", None), ("lat_p99_ns", "p99", 1.2),
                        ("lat_max_ns", "max", None)):
    b, f = rounds("bridge", key), rounds("forwarder", key)
    r = ratio(b, f)
    row("Latency kit to subscriber, %s (median of the runs above)" % name, us(b), us(f), fmt_ratio(r),
        "<= 1.2x" if goal else "", None if not goal else (r is not None and r <= goal))
added = []
for key in ("lat_p50_ns", "lat_p99_ns"):
    b, f = rounds("bridge", key), rounds("forwarder", key)
    added.append(us(None if b is None or f is None else b - f))
row("Latency the bridge adds over the forwarder, p50 / p99", " / ".join(added), "", "", "", None)

# 4. heap allocations and memory
ab, af = get("mem.bridge", "allocs_after_start"), get("mem.forwarder", "allocs_after_start")
ar = get("replug.bridge", "allocs_after_start")
mem_hits = get("mem.bridge", "hits")
row("Heap allocations after start-up (%s hits, counting preload; and over the replug cycles below)"
    % ("%d" % mem_hits if mem_hits else "n/a"),
    "n/a" if ab is None else "%d (replugs: %s)" % (ab, "n/a" if ar is None else "%d" % ar),
    "n/a" if af is None else "%d" % af, "", "0", ab == 0 and ar == 0)
hb, hf = rounds("bridge", "vmhwm_kb"), rounds("forwarder", "vmhwm_kb")
row("Peak resident memory (VmHWM)", "n/a" if hb is None else "%d KiB" % hb,
    "n/a" if hf is None else "%d KiB" % hf, fmt_ratio(ratio(hb, hf)), "", None)

# 5. start-up
sb, sf = get("start.bridge", "start_p50_ns"), get("start.forwarder", "start_p50_ns")
starts = get("start.bridge", "starts")
row("Start-up, fork and exec to announce line (median of %s, real kernel)" % ("%d" % starts if starts else "n/a"),
    us(sb), us(sf), fmt_ratio(ratio(sb, sf)), "", None)


# endurance and faults: pass/fail
def verdict(tag, text, goal):
    st = get(tag, "status")
    err = data.get(tag, {}).get("error")
    row(text + (" (error: %s)" % err if err else ""), "", "", "", goal, st == 0)


g = lambda tag, key: "n/a" if get(tag, key) is None else "%d" % get(tag, key)  # noqa: E731
verdict("fuzz.bridge", "%s random 8-byte records (stand-in): %s pad records, %s notes out, %s wrong, alive %s"
        % (g("fuzz.bridge", "records"), g("fuzz.bridge", "pad_records"), g("fuzz.bridge", "events"),
           g("fuzz.bridge", "wrong_events"), g("fuzz.bridge", "alive")),
        "no crash; one right note per pad record, none else")
verdict("soak.bridge", "%s hits (stand-in, %s s): RSS %s KiB after the first 1000, %s KiB at the end;"
        " fds %s then %s" % (g("soak.bridge", "hits"), data.get("soak.bridge", {}).get("seconds", "n/a"),
                             g("soak.bridge", "rss_kb_first"), g("soak.bridge", "rss_kb_end"),
                             g("soak.bridge", "fds_first"), g("soak.bridge", "fds_end")),
        "RSS and fds unchanged")
verdict("replug.bridge", "%s unplug/replug cycles (real kernel), %s with a pad held and the program stopped across the"
        " unplug, so that the note-off is its own: %s notes left on,"
        " fds %s then at most %s, %s cycles unsubscribed, slowest reconnect %s, %s failed steps,"
        " %s heap allocations"
        % (g("replug.bridge", "cycles"), g("replug.bridge", "held_at_unplug"),
           g("replug.bridge", "notes_left_on"), g("replug.bridge", "fds_first"), g("replug.bridge", "fds_max"),
           g("replug.bridge", "unsubscribed_cycles"),
           "n/a" if get("replug.bridge", "reconnect_max_ns") is None
           else "%.3f s" % (get("replug.bridge", "reconnect_max_ns") / 1e9),
           g("replug.bridge", "failed_steps"), g("replug.bridge", "allocs_after_start")),
        "all notes off, fds flat, subscribed, reconnect <= 1 s")
verdict("refuse.bridge", "Sequencer refusing every 10th write (stand-in): %s of %s refused, %s out,"
        " each next hit out alone, alive %s" % (g("refuse.bridge", "refused"), g("refuse.bridge", "hits"),
                                                g("refuse.bridge", "written"), g("refuse.bridge", "alive")),
        "never stops, next event goes out")

cpu = "unknown"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break
print("# Benchmarks: quorvelle-drums against the minimal forwarder")
print()
print("Made by `bench/run` on %s UTC." % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))
print("Machine: %s, %d cores, %s %s; guest: Debian kernel %s under %s, one CPU, `-icount shift=0`."
      % (cpu, os.cpu_count(), platform.system(), platform.release(), guest_kernel, qemu_version))
print()
print("Under `-icount shift=0` the guest's clock counts instructions: 1 us of guest time is 1,000 guest")
print("instructions, so the VM figures repeat to about 1% from run to run.  A hit is one pad record, a")
print("press or a release, and its one note; the kit sends the next only once the note arrived.  The")
print("forwarder (bench/forwarder.c) reads one record and writes one event straight to /dev/snd/seq.")
print("Latency runs from just before the kit's uinput write to the listener's read returning the note,")
print("both CLOCK_MONOTONIC in the guest.  The stand-in rows use tests/standins (LD_PRELOAD); their")
print("resident memory leaves out the stand-in's own log mapping, which grows with every event.")
print("In lock step the program sleeps once per hit; in bursts it finds records waiting and sleeps")
print("less, by as much as the scheduler happens to let it, so there the sleeps per hit drive the figure.")
print("Run it again with `bench/run` (a few minutes); a range in brackets is the lowest and highest run.")
print()
print("| Measure | quorvelle-drums | forwarder | ratio | goal | result |")
print("| --- | --- | --- | --- | --- | --- |")
print("\n".join(rows))
print()
print("Goals missed or runs failed: %s" % ("; ".join(failed) if failed else "none"))
sys.exit(1 if failed else 0)
