# SPDX-License-Identifier: MIT
"""Turns the "TAG KEY VALUE" lines of the VM and stand-in runs into bench/RESULTS.md,
the VM figures of each guest architecture side by side.

    table.py HOST_DATA [--vm ARCH VM_DATA QEMU_VERSION QEMU_COMMAND GUEST_KERNEL]...

Exits 1 when a goal is missed or an endurance run failed."""
import datetime
import os
import platform
import statistics
import sys

# How the guests' architectures are called in the table.
ARCH_NAMES = {"amd64": "x86_64", "arm64": "arm64"}

# What the bridge must reach, as the table states each goal and as it is checked.
MAX_RATIO = 1.2            # bridge over forwarder: CPU per hit, p99 latency
MAX_LOADED_LAG_NS = 1e6    # p99 with every CPU busy: at most a millisecond behind the forwarder
MAX_RT_RATIO = 1.05        # real-time, quiet: CPU per hit within 5 % of the forwarder's
MAX_RT_LOADED_NS = 1e6     # real-time with every CPU busy: no hit later than a millisecond
MAX_RT_LAG_NS = 100e3      # ... and p99.9 at most 100 us behind the forwarder's
MAX_SOUND_P99_NS = 8e6     # the board companion, kit's report to the card: p99
MAX_SOUND_NS = 12e6        # ... and no hit later than this
GOALS = {
    "syscalls": "1 read + 1 write",
    "ratio": "<= %.1fx" % MAX_RATIO,
    "loaded": "p99 <= forwarder's + %d ms" % (MAX_LOADED_LAG_NS / 1e6),
    "rt_ratio": "<= %.2fx" % MAX_RT_RATIO,
    "rt_loaded": "max <= %d ms; p99.9 <= forwarder's + %d us" % (MAX_RT_LOADED_NS / 1e6, MAX_RT_LAG_NS / 1e3),
    "spin": "ended by a signal within the hard limit",
    "sound": "p99 <= %d ms, max <= %d ms; every hit one onset" % (MAX_SOUND_P99_NS / 1e6, MAX_SOUND_NS / 1e6),
    "underruns": "none",
    "allocations": "0",
    "fuzz": "no crash; one right note per pad record, none else",
    "soak": "RSS and fds unchanged",
    "replug": "all notes off, fds flat, subscribed, reconnect <= 1 s",
    "refuse": "never stops; a refused note-on lost; after a refusal every played pad that is up sends its"
              " note-off again, with nobody playing",
}


def load(path):
    data = {}
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) == 3:
                data.setdefault(parts[0], {})[parts[1]] = parts[2]
    return data


class Run:
    """The figures of one run: a guest's, or the stand-in's."""

    def __init__(self, data):
        self.data = data

    def get(self, tag, key):
        v = self.data.get(tag, {}).get(key)
        try:
            return float(v)
        except (TypeError, ValueError):
            return None

    def text(self, tag, key):
        return self.data.get(tag, {}).get(key)

    def g(self, tag, key):
        v = self.get(tag, key)
        return "n/a" if v is None else "%d" % v

    def round_values(self, prog, key, run="cpu"):
        vals = [self.get(t, key) for t in self.data
                if t.startswith("%s.%s." % (run, prog)) and self.get(t, "status") == 0]
        return [v for v in vals if v is not None]

    def rounds(self, prog, key, run="cpu"):
        """The median over the rounds of the CPU runs, or None."""
        vals = self.round_values(prog, key, run)
        return statistics.median(vals) if vals else None

    def spread(self, prog, key, run="cpu"):
        """us() of the median, with the lowest and highest round when there are several,
        and how often the program slept per hit."""
        vals = self.round_values(prog, key, run)
        sleeps = self.rounds(prog, "sleeps_per_hit", run)
        text = us(self.rounds(prog, key, run))
        if len(vals) >= 2:
            text += " (%.2f-%.2f)" % (min(vals) / 1000, max(vals) / 1000)
        if sleeps is not None:
            text += ", %.2f sleeps" % sleeps
        return text

    def syscalls(self, prog):
        d = self.data.get("sys.%s" % prog, {})
        hits = self.get("sys.%s" % prog, "hits")
        if not hits or self.get("sys.%s" % prog, "status") != 0:
            return None, "n/a"
        calls = {k[6:]: int(v) for k, v in d.items() if k.startswith("calls_") and k != "calls_total"}
        text = " + ".join("%.2f %s" % (n / hits, name) for name, n in sorted(calls.items()))
        return calls, text


def us(ns):
    return "n/a" if ns is None else "%.2f us" % (ns / 1000)


def ratio(a, b):
    return None if a is None or not b else a / b


def fmt_ratio(r):
    return "n/a" if r is None else "%.2fx" % r


class Table:
    """The rows of the table, in order, and the goals they missed."""

    def __init__(self, guests):
        self.guests = guests  # (architecture, Run, QEMU version, QEMU command, guest kernel)
        self.rows, self.failed = [], []

    def row(self, what, cells, goal, oks):
        """cells: for each guest, (quorvelle-drums, forwarder, ratio); oks: None for no goal,
        else (architecture, ok) pairs: pass, or MISSED, naming the guests that missed
        when others did not."""
        verdict = ""
        if oks is not None:
            missed = [ARCH_NAMES.get(arch, arch) for arch, ok in oks if not ok]
            verdict = "pass"
            if missed:
                some = len(missed) < len(oks)
                verdict = "MISSED on " + ", ".join(missed) if some else "MISSED"
                self.failed.append(what + (" (%s)" % ", ".join(missed) if some else ""))
        flat = [c for cell in cells for c in cell]
        self.rows.append("| %s | %s | %s | %s |" % (what, " | ".join(flat), goal, verdict))

    def vm_row(self, what, measure, goal=""):
        """A row with each guest's cells: measure(run) gives (cells, ok or None)."""
        results = [(arch, measure(run)) for arch, run, *_ in self.guests]
        cells = [cell for _, (cell, _) in results]
        oks = None if not goal else [(arch, ok) for arch, (_, ok) in results]
        self.row(what, cells, goal, oks)

    def host_row(self, what, goal, ok):
        self.row(what, self.empty_cells(), goal, [("stand-in", ok)])

    def empty_cells(self):
        return [("", "", "")] * len(self.guests)

    def sched(self, policy):
        """How the guests' runs scheduled the programs for that policy, from their data."""
        names = {"fifo": "SCHED_FIFO", "rr": "SCHED_RR"}
        found = {run.text("sched", policy) for _, run, *_ in self.guests} - {None}
        texts = []
        for value in sorted(found):
            parts = value.split(":")
            texts.append("%s %s%s" % (names.get(parts[0], parts[0]), parts[1] if len(parts) > 1 else "?",
                                      " with SCHED_RESET_ON_FORK" if "reset-on-fork" in parts[2:] else ""))
        return " / ".join(texts) or "n/a"

    def counts(self, tag, key):
        """The numbers the guests' runs give for tag's key, as "a/b", for a row's title."""
        values = {run.get(tag, key) for _, run, *_ in self.guests} - {None}
        return "/".join("%d" % v for v in sorted(values)) or "n/a"


# The measures: each takes a guest's Run and gives its cells and whether it met its goal.
def measure_syscalls(run):
    b_calls, b_text = run.syscalls("bridge")
    _, f_text = run.syscalls("forwarder")
    hits = run.get("sys.bridge", "hits")
    return (b_text, f_text, ""), b_calls is not None and b_calls == {"read": hits, "write": hits}


def cpu_measure(run_name):
    def measure(run):
        b, f = run.rounds("bridge", "cpu_ns_per_hit", run_name), run.rounds("forwarder", "cpu_ns_per_hit", run_name)
        r = ratio(b, f)
        return ((run.spread("bridge", "cpu_ns_per_hit", run_name), run.spread("forwarder", "cpu_ns_per_hit", run_name),
                 fmt_ratio(r)), r is not None and r <= MAX_RATIO)
    return measure


def latency(key, goal):
    """From the kit's report to the subscriber's receipt."""
    def measure(run):
        b, f = run.rounds("bridge", key), run.rounds("forwarder", key)
        r = ratio(b, f)
        return (us(b), us(f), fmt_ratio(r)), goal is not None and r is not None and r <= goal
    return measure


def added_latency(run):
    added = []
    for key in ("lat_p50_ns", "lat_p99_ns"):
        b, f = run.rounds("bridge", key), run.rounds("forwarder", key)
        added.append(us(None if b is None or f is None else b - f))
    return (" / ".join(added), "", ""), None


def loaded_latency(run):
    """With every guest CPU busy: much further behind the forwarder, and the bridge
    would need a real-time scheduling policy."""
    def cell(prog):
        figures = [run.get("load.%s" % prog, key) for key in ("lat_p50_ns", "lat_p99_ns", "lat_max_ns")]
        if run.get("load.%s" % prog, "status") != 0:
            figures = [None] * 3
        return figures, " / ".join(us(v) for v in figures)
    (_, b99, _), b_text = cell("bridge")
    (_, f99, _), f_text = cell("forwarder")
    return ((b_text, f_text, fmt_ratio(ratio(b99, f99))),
            b99 is not None and f99 is not None and b99 - f99 <= MAX_LOADED_LAG_NS)


RT_KEYS = ("lat_p50_ns", "lat_p99_ns", "lat_p999_ns", "lat_max_ns")


def rt_cell(run, tag):
    """p50 / p99 / p99.9 / max of one run, and the figures (None where it failed)."""
    figures = [run.get(tag, key) for key in RT_KEYS]
    sleeps = run.get(tag, "sleeps_per_hit")
    if run.get(tag, "status") != 0:
        figures, sleeps = [None] * len(RT_KEYS), None
    return figures, " / ".join(us(v) for v in figures) + ("" if sleeps is None else ", %.2f sleeps" % sleeps)


def rt_latency(run_name, policy, goal):
    """The listener real-time (a synth's MIDI thread): the bridge and the forwarder
    both run as policy says; with a goal, the bridge's max and its p99.9 against
    the forwarder's."""
    def measure(run):
        (_, _, b999, bmax), b_text = rt_cell(run, "%s.bridge%s" % (run_name, policy))
        (_, _, f999, _), f_text = rt_cell(run, "%s.forwarder%s" % (run_name, policy))
        ok = None
        if goal:
            ok = (bmax is not None and f999 is not None and bmax <= MAX_RT_LOADED_NS
                  and b999 - f999 <= MAX_RT_LAG_NS)
        return (b_text, f_text, fmt_ratio(ratio(b999, f999))), ok
    return measure


def rt_cpu(run):
    b, f = run.get("rtidle.bridge", "cpu_ns_per_hit"), run.get("rtidle.forwarder", "cpu_ns_per_hit")
    r = ratio(b, f)
    sleeps = [run.get("rtidle.%s" % p, "sleeps_per_hit") for p in ("bridge", "forwarder")]
    cells = ["%s, %s sleeps" % (us(v), "n/a" if s is None else "%.2f" % s) for v, s in ((b, sleeps[0]), (f, sleeps[1]))]
    return (cells[0], cells[1], fmt_ratio(r)), r is not None and r <= MAX_RT_RATIO


def rttime_ms(run):
    """The units' RLIMIT_RTTIME that the run used, soft and hard, in ms."""
    text = run.text("rt", "rttime_us") or ""
    try:
        soft, hard = (int(v) / 1000 for v in text.split(":"))
    except ValueError:
        return None, None
    return soft, hard


def spin_text(run, arch):
    ms, sig = run.get("spin.unit", "spin_ms"), run.get("spin.unit", "spin_signal")
    soft, hard = rttime_ms(run)
    return ("A program that never sleeps, started as the headless unit starts the bridge (its policy, and"
            " RLIMIT_RTTIME %s ms, %s ms hard; real kernel, %s): ended by signal %s after %s ms"
            % ("n/a" if soft is None else "%d" % soft, "n/a" if hard is None else "%d" % hard,
               ARCH_NAMES.get(arch, arch), "n/a" if sig is None else "%d" % sig,
               "n/a" if ms is None else "%.1f" % ms))


def spin_ok(run):
    ms, sig = run.get("spin.unit", "spin_ms"), run.get("spin.unit", "spin_signal")
    _, hard = rttime_ms(run)
    return bool(passed(run, "spin.unit") and sig and ms is not None and hard is not None and 0 <= ms <= hard)


def allocations(run):
    ab, af = run.get("mem.bridge", "allocs_after_start"), run.get("mem.forwarder", "allocs_after_start")
    ar = run.get("replug.bridge", "allocs_after_start")
    return (("n/a" if ab is None else "%d (replugs: %s)" % (ab, "n/a" if ar is None else "%d" % ar),
             "n/a" if af is None else "%d" % af, ""), ab == 0 and ar == 0)


def kib(run, prog, key):
    """The median over the rounds, with the lowest and highest when they differ."""
    vals = run.round_values(prog, key)
    if not vals:
        return None, "n/a"
    median = statistics.median(vals)
    text = "%d KiB" % median
    if min(vals) != max(vals):
        text += " (%d-%d)" % (min(vals), max(vals))
    return median, text


def memory(key):
    def measure(run):
        (b, b_text), (f, f_text) = kib(run, "bridge", key), kib(run, "forwarder", key)
        return (b_text, f_text, fmt_ratio(ratio(b, f))), None
    return measure


def start_up(run):
    sb, sf = run.get("start.bridge", "start_p50_ns"), run.get("start.forwarder", "start_p50_ns")
    return (us(sb), us(sf), fmt_ratio(ratio(sb, sf))), None


def passed(run, tag):
    return run.get(tag, "status") == 0


def with_error(run, tag, text):
    err = run.text(tag, "error")
    return text + (" (error: %s)" % err if err else "")


def replug_text(run, arch):
    g = run.g
    worst = run.get("replug.bridge", "reconnect_max_ns")
    return with_error(run, "replug.bridge", (
        "%s unplug/replug cycles (real kernel, %s), %s with a pad held and the program stopped across the"
        " unplug, so that the note-off is its own: %s notes left on,"
        " fds %s then at most %s, %s cycles unsubscribed, slowest reconnect %s, %s failed steps,"
        " %s heap allocations"
        % (g("replug.bridge", "cycles"), ARCH_NAMES.get(arch, arch), g("replug.bridge", "held_at_unplug"),
           g("replug.bridge", "notes_left_on"), g("replug.bridge", "fds_first"), g("replug.bridge", "fds_max"),
           g("replug.bridge", "unsubscribed_cycles"), "n/a" if worst is None else "%.3f s" % (worst / 1e9),
           g("replug.bridge", "failed_steps"), g("replug.bridge", "allocs_after_start"))))


# Hit to sound: sound.CONFIG.LOAD tags of bench/sound's runs.
SOUND_CONFIGS = (("baseline", "as 1.0.0's unit ran FluidSynth (-a alsa -z 128 -c 2 on ALSA's default device, dmix;"
                              " no real-time threads)"),
                 ("unit", "as the headless synth unit runs FluidSynth (board companion)"))
SOUND_PARTS = (("bridge", "bridge"), ("queued", "queued on the card"), ("block", "synth's block"))


def ms(ns):
    return "n/a" if ns is None else "%.2f" % (ns / 1e6)


def sound_figures(run, tag, part):
    return [run.get(tag, "%s_%s_ns" % (part, q)) for q in ("p50", "p99", "max")]


def sound_error(run, tag, text):
    """The text, and the first error FluidSynth or the run gave, if any."""
    err = run.text(tag, "error")
    return text + (" (error: %s)" % err.replace("_", " ") if err else "")


def sound_text(run, tag):
    """p50 / p99 / max and the parts, or why there are none."""
    if run.get(tag, "hits") is None:
        return sound_error(run, tag, "no run")
    if run.get(tag, "silent_after") is not None:
        return sound_error(run, tag, "no figures: the synth stopped playing, %s of %s hits had no sound (failed run)"
                           % (run.g(tag, "unmatched"), run.g(tag, "hits")))
    total = sound_figures(run, tag, "total")
    text = "%s ms" % " / ".join(ms(v) for v in total)
    parts = SOUND_PARTS if run.get(tag, "queue_readable") else SOUND_PARTS[:1]
    text += "; " + "; ".join("%s %s ms" % (name, " / ".join(ms(v) for v in sound_figures(run, tag, part)))
                             for part, name in parts)
    if parts != SOUND_PARTS:
        text += "; queued and synth's block not apart (dmix keeps its queue in FluidSynth's process)"
    text += "; %s of %s hits matched, %s unmatched, %s extra" % (
        run.g(tag, "matched"), run.g(tag, "hits"), run.g(tag, "unmatched"), run.g(tag, "extra"))
    if run.get(tag, "status") != 0:
        text += " (failed run)"
    return sound_error(run, tag, text)


def sound_latency(tag):
    def measure(run):
        _, p99, top = sound_figures(run, tag, "total")
        ok = (run.get(tag, "status") == 0 and p99 is not None and top is not None
              and p99 <= MAX_SOUND_P99_NS and top <= MAX_SOUND_NS)
        return (sound_text(run, tag), "", ""), ok
    return measure


def sound_underruns(tag):
    def measure(run):
        restarts, behind = run.get(tag, "playback_restarts"), run.get(tag, "queue_behind_clock")
        said = run.get(tag, "synth_log_underruns")
        text = "%s restarts at the card, %s notes with the queue behind the card's clock, %s lines in" \
               " FluidSynth's log" % tuple("n/a" if v is None else "%d" % v for v in (restarts, behind, said))
        if run.get(tag, "silent_after") is not None:
            text += ", while the synth played (it stopped)"
        # A synth that stopped playing has been heard too little to pass.
        return (text, "", ""), (restarts == 0 and behind == 0 and said == 0
                                and run.get(tag, "silent_after") is None and run.get(tag, "matched"))
    return measure


def sound_hw_params(tag):
    def measure(run):
        d = run.data.get(tag, {})
        if "hw_period_size" not in d:
            return ("n/a", "", ""), None
        return ("%s, %s ch, %s Hz, period %s, buffer %s frames; FluidSynth's threads %s" % (
            d.get("hw_format"), d.get("hw_channels"), d.get("hw_rate"), d.get("hw_period_size"),
            d.get("hw_buffer_size"), (d.get("synth_threads") or "n/a").replace(",", ", ")), "", ""), None
    return measure


def sound_rows(table):
    busy = table.counts("load", "busy_processes")
    for config, how in SOUND_CONFIGS:
        for load, when in (("idle", "idle"), ("busy", "every CPU busy (%s spinning)" % busy)):
            tag = "sound.%s.%s" % (config, load)
            goal = config == "unit"
            table.vm_row("Hit to sound, kit's report to the first sample at the card, %s, %s: p50 / p99 / max;"
                         " then the parts, p50 / p99 / max each (%s hits)"
                         % (how, when, table.counts(tag, "hits")),
                         sound_latency(tag), GOALS["sound"] if goal else "")
            table.vm_row("Underruns while the pads are hit, as above (%s, %s)" % (config, load),
                         sound_underruns(tag), GOALS["underruns"] if goal else "")
        table.vm_row("The synth's playback as it ran (/proc/asound/card0/pcm0p/sub0/hw_params), %s" % config,
                     sound_hw_params("sound.%s.idle" % config))


def measured_rows(table, host):
    """Every row, in the table's order: the real kernel's measures, then the endurance
    and fault runs, which pass or fail."""
    guests = table.guests
    n_rounds = max([len([t for t in run.data if t.startswith("cpu.bridge.")]) for _, run, *_ in guests] or [0])
    busy = {run.get("load", "busy_processes") for _, run, *_ in guests} - {None}

    table.vm_row("System calls per hit (strace -c -f, %s hits, real kernel)" % table.counts("sys.bridge", "hits"),
                 measure_syscalls, GOALS["syscalls"])
    table.vm_row("CPU per hit, user+system (median of %d runs of %s hits, real kernel)"
                 % (n_rounds, table.counts("cpu.bridge.1", "hits")), cpu_measure("cpu"), GOALS["ratio"])
    table.vm_row("CPU per hit, bursts of 16 records back to back (as above)", cpu_measure("burst"), GOALS["ratio"])
    for key, name, goal in (("lat_p50_ns", "p50", None), ("lat_p99_ns", "p99", MAX_RATIO), ("lat_max_ns", "max", None)):
        table.vm_row("Latency kit to subscriber, %s (median of the runs above)" % name, latency(key, goal),
                     GOALS["ratio"] if goal else "")
    table.vm_row("Latency the bridge adds over the forwarder, p50 / p99", added_latency)
    table.vm_row("Latency kit to subscriber with every CPU busy (%s spinning process%s at the same priority),"
                 " p50 / p99 / max" % (table.counts("load", "busy_processes"), "" if busy == {1} else "es"),
                 loaded_latency, GOALS["loaded"])
    subscriber = "the subscriber real-time as a synth's MIDI thread (SCHED_FIFO 50)"
    paces = (("rtload", "hits back to back (%s each; the program never sleeps, so without the units'"
                        " LimitRTTIME=)" % table.counts("rtload.bridge.fifo", "hits")),
             ("rtgap", "hits %s us apart (%s each; the program sleeps between them, with the units'"
                       " LimitRTTIME=)" % (table.counts("rt", "gap_us"), table.counts("rtgap.bridge.fifo", "hits"))))
    for run_name, pace in paces:
        for policy, how, goal in (("other", "both as today (SCHED_OTHER)", ""),
                                  ("fifo", "both as the headless unit runs the bridge (%s)" % table.sched("fifo"),
                                   GOALS["rt_loaded"]),
                                  ("rr", "both as rtkit has the user unit's run (%s)" % table.sched("rr"),
                                   GOALS["rt_loaded"])):
            table.vm_row("Latency kit to subscriber with every CPU busy (%s spinning, same priority), %s, %s, %s:"
                         " p50 / p99 / p99.9 / max" % (table.counts("load", "busy_processes"), subscriber, pace, how),
                         rt_latency(run_name, "." + policy, goal), goal)
    table.vm_row("Latency kit to subscriber, quiet machine, %s, hits %s us apart, both as the headless unit runs"
                 " the bridge (%s): p50 / p99 / p99.9 / max"
                 % (subscriber, table.counts("rt", "gap_us"), table.sched("fifo")), rt_latency("rtidle", "", ""))
    table.vm_row("CPU per hit, as above (quiet, real-time, %s hits)" % table.counts("rtidle.bridge", "hits"),
                 rt_cpu, GOALS["rt_ratio"])
    table.vm_row("Heap allocations after start-up (%s hits, counting preload; and over the replug cycles below)"
                 % table.counts("mem.bridge", "hits"), allocations, GOALS["allocations"])
    table.vm_row("Peak resident memory (VmHWM)", memory("vmhwm_kb"))
    table.vm_row("Resident memory after the hits, page by page (smaps_rollup Rss)", memory("rss_counted_kb"))
    table.vm_row("Start-up, fork and exec to announce line (median of %s, real kernel)"
                 % table.counts("start.bridge", "starts"), start_up)
    sound_rows(table)

    g = host.g
    table.host_row(with_error(host, "fuzz.bridge", "%s random 8-byte records (stand-in): %s pad records, %s notes out,"
                              " %s wrong, alive %s"
                              % (g("fuzz.bridge", "records"), g("fuzz.bridge", "pad_records"),
                                 g("fuzz.bridge", "events"), g("fuzz.bridge", "wrong_events"),
                                 g("fuzz.bridge", "alive"))),
                   GOALS["fuzz"], passed(host, "fuzz.bridge"))
    table.host_row(with_error(host, "soak.bridge", "%s hits (stand-in, %s s): RSS %s KiB after the first 1000, %s KiB"
                              " at the end; fds %s then %s"
                              % (g("soak.bridge", "hits"), host.text("soak.bridge", "seconds") or "n/a",
                                 g("soak.bridge", "rss_kb_first"), g("soak.bridge", "rss_kb_end"),
                                 g("soak.bridge", "fds_first"), g("soak.bridge", "fds_end"))),
                   GOALS["soak"], passed(host, "soak.bridge"))
    for arch, run, *_ in guests:
        table.row(replug_text(run, arch), table.empty_cells(), GOALS["replug"],
                  [(arch, passed(run, "replug.bridge"))])
    for arch, run, *_ in guests:
        table.row(spin_text(run, arch), table.empty_cells(), GOALS["spin"], [(arch, spin_ok(run))])
    table.host_row(with_error(host, "refuse.bridge", "Sequencer refusing every 10th write (stand-in): %s of %s hits"
                              " refused, %s writes out, %s of them owed note-offs sent again with nobody playing"
                              " (the overflowed queue loses those it had taken, so every played pad that is up),"
                              " the last of them at most %s ms after the refused hit, alive %s"
                              % (g("refuse.bridge", "refused"), g("refuse.bridge", "hits"),
                                 g("refuse.bridge", "written"), g("refuse.bridge", "sent_again"),
                                 g("refuse.bridge", "idle_ms_max"), g("refuse.bridge", "alive"))),
                   GOALS["refuse"], passed(host, "refuse.bridge"))


SOUND_METHOD = """\
Hit to sound (bench/sound, bench/hit_sound.c): the same guests boot with the loopback card
(snd-aloop) standing in for a board's, under `-icount shift=0,sleep=off`: idle time, too, passes
on the guest's own clock, not the host's, so that idle runs repeat as busy ones do.  Alone, the
loopback moves its data once a jiffy (HZ=250: 4 ms, 192 frames at once), which starves any buffer
of two jiffies; a board's card moves one period on each interrupt.  So the loopback takes its steps
from a second card's period interrupts (its timer_source=): QEMU's emulated HDA card (intel-hda,
its sound thrown away; Debian's arm64 kernels have no snd-dummy), kept playing by
bench/card_clock.c at the card's period (the synth's own, or dmix's 1024 frames for the baseline).
QEMU moves that card's data every millisecond of guest time, so its interrupts come up to a
millisecond after the period's end, as a USB card's, which moves its data in 1 ms frames, do on a
board.  FluidSynth plays to
the loopback's device 0, run with the headless synth unit's ExecStart= (its Environment= put in,
SYNTH_DEVICE=plughw: the card itself) and its LimitRTPRIO=, the drum kit configuration and TimGM6mb
as Debian's General MIDI soundfont; the baseline runs it as 1.0.0's unit did.  The bridge runs as
the headless unit runs it, and aconnect connects the two as the connector does.  hit_sound plays
the kit's kick, one press and its release a hit, and records device 1 with alsa-lib.  Each hit is
timed from just before the kit's uinput write to the first sample of its sound: the first sample
above the larger of 300 (of 32767) and 4 times the loudest of the 10 ms before it, so that no tail
counts; the next hit comes once the sound has stayed below 75 for 10 ms, and a random 0-30 ms
later, so that no hit keeps one phase of the synth's periods.  Every hit must have its note and
exactly one onset; any unmatched or extra onset fails the run.  Each frame is timed on the card's
own frame clock, frame k at T0 + k / 48000, T0 the least of (time stamp - position / rate) over
the recording's wake-ups (snd_pcm_status, CLOCK_MONOTONIC time stamps) in the 100 ms after frame
k, the readings taken right at a period's step; so the card's capture granularity, a period,
stays out of the figure.  Not one T0 for the whole run: a card that misses an interrupt falls a
period behind for good.  The spread of that quantity over the run and the difference between its
least in the first and second half (drift: 0, or a whole period where an interrupt was missed)
are in the log.  The parts: the bridge, from the kit to
a sequencer subscriber beside FluidSynth (SCHED_FIFO 48, below the synth's threads); the sound
queued on the card when the note arrived, the playback's appl_ptr on the same frame clock (through
the loopback, playback frame P is capture frame P plus the two sides' hw_ptr difference, read from
/proc/asound together) less the note's arrival; and the synth's block, the rest: waiting for
FluidSynth's next period and rendering it.  A negative queue, counted as "notes with the queue
behind the card's clock", would be an underrun.  Underruns at the card restart the synth's
playback, seen as a new trigger time in its /proc status at the recording's wake-ups; FluidSynth
2.3 logs none itself, and dmix (the baseline) hides its own from the card.  With the default
device dmix keeps its queue inside FluidSynth's process, where /proc does not show it, so the
baseline's queue and block are not apart.""".splitlines()


def print_page(table):
    """bench/RESULTS.md: what was measured where, then the table."""
    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    print("# Benchmarks: quorvelle-drums against the minimal forwarder")
    print()
    print("Made by `bench/run` on %s UTC." % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))
    print("Machine: %s, %d cores, %s %s." % (cpu, os.cpu_count(), platform.system(), platform.release()))
    print("Guests, one CPU each, `-icount shift=0`:")
    for arch, run, qemu_version, qemu_command, kernel in table.guests:
        print("- %s: Debian kernel %s under %s, `%s`." % (ARCH_NAMES.get(arch, arch), kernel, qemu_version, qemu_command))
    print()
    print("Under `-icount shift=0` the guest's clock counts instructions: 1 us of guest time is 1,000 guest")
    print("instructions, so the VM figures repeat to about 1% from run to run.  Each guest runs the bridge")
    print("and the forwarder built for its own architecture (arm64's cross-built), so each ratio is that")
    print("architecture's own; across architectures the figures compare instruction counts, not the time")
    print("a real CPU would take.  A hit is one pad record, a press or a release, and its one note; the kit")
    print("sends the next only once the note arrived.  The forwarder (bench/forwarder.c) reads one record")
    print("and writes one event straight to /dev/snd/seq.  Latency runs from just before the kit's uinput")
    print("write to the listener's read returning the note, both CLOCK_MONOTONIC in the guest.  The")
    print("stand-in rows use tests/standins (LD_PRELOAD) on this machine; their resident memory leaves out")
    print("the stand-in's own log mapping, which grows with every event.  The guests' kernel (6.1) adds up")
    print("a process's resident pages per thread in batches, so VmHWM can read a megabyte or more low (the")
    print("forwarder's always does, the bridge's on arm64 in some rounds); the smaps_rollup row counts the")
    print("pages themselves.")
    print("In lock step the program sleeps once per hit; in bursts it finds records waiting and sleeps")
    print("less, by as much as the scheduler happens to let it, so there the sleeps per hit drive the figure.")
    print("The real-time rows run the subscriber SCHED_FIFO 50, as FluidSynth's MIDI thread, and both programs")
    print("as the units run the bridge: as the headless unit does (its policy, priority and LimitRTTIME=, read")
    print("from the unit), and SCHED_RR 20 with SCHED_RESET_ON_FORK, as rtkit grants the user unit.  Back to")
    print("back, a real-time subscriber sends the next hit before the program is back in read(), so that it")
    print("never sleeps and would outlast the units' RLIMIT_RTTIME: those runs leave the limit out.  Spaced,")
    print("the program sleeps once per hit, as between a drummer's hits, and runs with the limit.  The")
    print("spinning processes are ordinary ones; with `-icount` the host's own load does not reach the figures.")
    print("Run it again with `bench/run` (about a quarter of an hour on two cores); a range in brackets is the")
    print("lowest and highest run.")
    print()
    for line in SOUND_METHOD:
        print(line)
    print()
    header = ["Measure"]
    for arch, *_ in table.guests:
        name = ARCH_NAMES.get(arch, arch)
        header += ["%s: quorvelle-drums" % name, "%s: forwarder" % name, "%s: ratio" % name]
    header += ["goal", "result"]
    print("| %s |" % " | ".join(header))
    print("|" + " --- |" * len(header))
    print("\n".join(table.rows))
    print()
    print("Goals missed or runs failed: %s" % ("; ".join(table.failed) if table.failed else "none"))


def main(argv):
    args = list(argv)
    if not args:
        sys.exit(__doc__)
    host = Run(load(args.pop(0)))
    guests = []
    while args[:1] == ["--vm"] and len(args) >= 6:
        arch, path, qemu_version, qemu_command, kernel = args[1:6]
        guests.append((arch, Run(load(path)), qemu_version, qemu_command, kernel))
        args = args[6:]
    if args:
        sys.exit(__doc__)
    table = Table(guests)
    measured_rows(table, host)
    print_page(table)
    return 1 if table.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
