# SPDX-License-Identifier: MIT
"""Stopping the bridge: signals, and what it does with its standard streams."""
import errno
import os
import random
import signal
import threading
import time

import pytest

from drums import REFUSED, SETUP, TAKES_NOTHING, on, off, press, release, shape, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, PADS, says
from standin import NOTEON, Rig

STOP_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


def stopped(bridge, sig):
    bridge.proc.send_signal(sig)
    # Nothing more is played: the stop may not wait for the next hit.
    assert bridge.wait_exit() == 0, bridge.stderr
    return bridge.log()


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
@pytest.mark.parametrize("held,released", [
    ([ORANGE], [off(ORANGE)]),
    ([], []),
    ([BLUE, RED, ORANGE], [off(BLUE), off(RED), off(ORANGE)]),
], ids=["orange-held", "none-held", "three-held"])
def test_stop_while_reading(rig, sig, held, released):
    bridge = started(rig)
    rig.ctl[0].send(press(GREEN), release(GREEN), *[press(p) for p in held])
    handled(bridge, 2 + len(held))
    log = stopped(bridge, sig)
    assert shapes(log.events) == SETUP + [on(GREEN), off(GREEN)] + [on(p) for p in held] + released
    assert log.seq_closes == 1 and log.left_open == (0, 1)
    assert bridge.stderr == ""


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_while_waiting_for_a_controller(rig, sig):
    bridge = started(rig)
    rig.ctl[0].send(press(YELLOW))
    handled(bridge, 1)
    rig.ctl[0].unplug()
    bridge.wait_stderr(says("disconnected"))
    attempts = len(bridge.log().ctl_open_results)
    log = stopped(bridge, sig)
    # Released once, on unplug, not again on the stop.
    assert shapes(log.events) == SETUP + [on(YELLOW), off(YELLOW)]
    assert len(log.ctl_open_results) <= attempts + 2
    assert log.seq_closes == 1 and log.left_open == (0, 0)
    assert bridge.stderr == says("disconnected")


def play_until_hung_up(ctl, hits):
    try:
        ctl.send(*hits)
    except OSError:
        pass  # the bridge stopped reading: what it did not take is not played


def test_stop_at_any_moment_leaves_no_note_on():
    """Signals land wherever the bridge happens to be: in the read, about to enter it,
    handling a hit or sending it.  Each run must end with every note off."""
    rng = random.Random(1)
    for run in range(25):
        with Rig() as rig:
            bridge = started(rig)
            hits = [press(p) if rng.random() < 0.6 else release(p)
                    for p in (rng.choice(PADS) for _ in range(200))]
            player = threading.Thread(target=play_until_hung_up, args=(rig.ctl[0], hits))
            player.start()
            time.sleep(rng.random() * 0.02)
            bridge.proc.send_signal(rng.choice(STOP_SIGNALS))
            assert bridge.wait_exit() == 0, (run, bridge.stderr)
            rig.ctl[0].conn.close()  # lets the player finish
            player.join()
            log = bridge.log()
            sounding = set()
            for ev in log.events[len(SETUP):]:
                (sounding.add if shapes([ev])[0][0] == "noteon" else sounding.discard)(ev.note)
            assert not sounding, (run, log.events)
            assert log.seq_closes == 1, run


def test_dead_stderr_reader(rig):
    """Nobody reads stderr any more: the lines are lost, the bridge plays on."""
    r, w = os.pipe()
    rig.ctl[0].plug()
    bridge = rig.start(stderr=w)
    os.close(w)
    os.close(r)
    bridge.wait_announce()
    assert rig.ctl[0].accept()
    rig.ctl[0].send(press(ORANGE))
    handled(bridge, 1)
    rig.ctl[0].unplug()
    rig.ctl[0].plug()
    rig.ctl[0].send(press(BLUE))
    log = bridge.wait_log(lambda log: len(log.events) == len(SETUP) + 3)
    assert shapes(log.events) == SETUP + [on(ORANGE), off(ORANGE), on(BLUE)]
    assert bridge.proc.poll() is None
    log = stopped(bridge, signal.SIGTERM)
    assert shapes(log.events)[-1] == off(BLUE)


def close_standard_streams():
    for fd in (0, 1, 2):
        os.close(fd)


def test_closed_standard_streams(rig):
    """Neither the sequencer nor the controller may become stdout or stderr."""
    rig.ctl[0].plug()
    bridge = rig.start(preexec_fn=close_standard_streams)
    assert rig.ctl[0].accept()
    rig.ctl[0].send(press(RED))
    handled(bridge, 1)
    for fd in (0, 1, 2):
        assert os.readlink("/proc/%d/fd/%d" % (bridge.proc.pid, fd)) == "/dev/null"
    rig.ctl[0].unplug()
    rig.ctl[0].plug()
    rig.ctl[0].send(press(GREEN))
    log = bridge.wait_log(lambda log: len(log.events) == len(SETUP) + 3)
    # The announce line and the two messages went nowhere, not into the sequencer.
    assert shapes(log.events) == SETUP + [on(RED), off(RED), on(GREEN)]
    assert all(w.count == 28 for w in log.writes)


def test_controller_that_fails_at_once_is_paced(rig):
    """A device that opens and then fails its first read, every time: the bridge
    keeps the half-second pace instead of spinning."""
    rig.ctl[0].plug()
    listener = rig.ctl[0].listener
    stop = threading.Event()

    def hang_up_at_once():
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.close()

    refuser = threading.Thread(target=hang_up_at_once)
    refuser.start()
    try:
        bridge = rig.start()
        bridge.wait_announce()
        bridge.wait_stderr(says("reconnected"))
        cpu, start = bridge.cpu_seconds(), time.monotonic()
        time.sleep(2.0)
        elapsed, cpu = time.monotonic() - start, bridge.cpu_seconds() - cpu
        opens = [r for r in bridge.log().ctl_open_results if r == (0, 0)]
        lines = bridge.stderr.splitlines()
    finally:
        stop.set()
        refuser.join()
    assert cpu < 0.2
    assert 2 <= len(opens) <= elapsed / 0.5 + 3
    assert len(lines) <= 2 * len(opens)
    assert set(lines) == set(says("disconnected", "reconnected").splitlines())
    assert stopped(bridge, signal.SIGINT).seq_closes == 1


def ignoring(sig):
    return lambda: signal.signal(sig, signal.SIG_IGN)


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_ignored_by_the_caller_stays_ignored(rig, sig):
    """Under nohup, or as a script's background job, a signal the caller ignores
    is not meant for the bridge."""
    rig.ctl[0].plug()
    bridge = rig.start(preexec_fn=ignoring(sig))
    bridge.wait_announce()
    assert rig.ctl[0].accept()
    rig.ctl[0].send(press(RED))
    handled(bridge, 1)
    bridge.proc.send_signal(sig)
    # It arrived while the bridge sat in read(): had it been caught, the bridge
    # would have stopped before this hit.
    rig.ctl[0].send(release(RED))
    handled(bridge, 2)
    # A read that returned nothing counts as begun too: the note-off is waited
    # for, not assumed once the reads are counted.
    log = bridge.wait_log(lambda log: shapes(log.events) != SETUP + [on(RED)])
    assert shapes(log.events) == SETUP + [on(RED), off(RED)] and bridge.proc.poll() is None
    other = next(s for s in STOP_SIGNALS if s != sig)
    assert stopped(bridge, other).seq_closes == 1


def blocking(*sigs):
    return lambda: signal.pthread_sigmask(signal.SIG_BLOCK, set(sigs))


def blocked_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        mask = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
    return {sig for sig in signal.Signals if mask >> (sig - 1) & 1}


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_blocked_by_the_caller_still_stops(rig, sig):
    """A parent's blocked signal mask is inherited: the stop signals are unblocked,
    and only they, and the stop comes with its note-offs."""
    rig.ctl[0].plug()
    bridge = rig.start(preexec_fn=blocking(sig, signal.SIGUSR1))
    bridge.wait_announce()
    assert rig.ctl[0].accept()
    rig.ctl[0].send(press(RED), press(BLUE))
    handled(bridge, 2)
    assert blocked_signals(bridge.proc.pid) == {signal.SIGUSR1}
    log = stopped(bridge, sig)
    assert shapes(log.events) == SETUP + [on(RED), on(BLUE), off(BLUE), off(RED)]
    assert log.seq_closes == 1 and bridge.stderr == ""


FOREVER = 1 << 30


def test_synth_that_never_reads_again(rig):
    """Every write refused from the green pad's release on, as when a subscriber
    hangs: the others still get every hit once, and the owed note-offs at ten
    tries a second for a few seconds, then at one.  The stop tries a while, then
    names the notes it could not release, and is a clean stop all the same."""
    bridge = started(rig)
    ctl = rig.ctl[0]
    ctl.send(press(BLUE), release(BLUE), press(GREEN))
    handled(bridge, 3)
    bridge.refuse_writes(FOREVER, errno.EAGAIN)
    ctl.send(release(GREEN))
    start = time.monotonic()
    # The red pad hit every 0.1 s for 5 s, ending on a press.
    hits = []
    marks = []  # (seconds since the refusal, writes tried, hits sent)
    while time.monotonic() - start < 5.0 or len(hits) % 2 == 0:
        hits.append(press(RED) if len(hits) % 2 == 0 else release(RED))
        ctl.send(hits[-1])
        marks.append((time.monotonic() - start, len(bridge.log().writes), len(hits)))
        time.sleep(0.1)
    presses = (len(hits) + 1) // 2

    def note_ons(log):
        return [w for w in log.writes if w.events[0].type == NOTEON]
    log = bridge.wait_log(lambda log: len(note_ons(log)) == 2 + presses)
    # Every hit went out once.
    assert [shape(w.events[0]) for w in note_ons(log)] == [on(BLUE), on(GREEN)] + [on(RED)] * presses
    retries = len(log.writes) - len(SETUP) - 4 - len(hits)
    # About 30 tries in the first 3 s and one a second from then on, with room for a slow machine.
    assert 10 <= retries <= 30 + 5 + 5, retries
    late = [m for m in marks if m[0] >= 3.5]
    (t0, writes0, hits0), (t1, writes1, hits1) = late[0], late[-1]
    assert (writes1 - writes0) - (hits1 - hits0) <= t1 - t0 + 2
    log = stopped(bridge, signal.SIGTERM)
    # Blue and green were let go before the refusals; red is let go at the stop.
    assert bridge.stderr == says("unreleased", notes="46 49 40")
    assert log.seq_closes == 1


def refused_for(err):
    return REFUSED.format(reason=os.strerror(err))


@pytest.mark.parametrize("causes,told,unreleased", [
    ([errno.ENOENT], TAKES_NOTHING, None),
    ([errno.EPERM], refused_for(errno.EPERM), None),
    ([errno.ENOENT, errno.EPERM], TAKES_NOTHING + refused_for(errno.EPERM), None),
    ([errno.EAGAIN, errno.ENOENT], TAKES_NOTHING, "46 49 40"),
], ids=["takes-nothing", "not-permitted", "two-causes", "full-then-hidden-behind-one-that-takes-nothing"])
def test_refused_for_ever_for_another_cause(rig, causes, told, unreleased):
    """From the green pad's release on, every write is refused, for one cause and
    then for another.  Refusals for other causes than a full queue owe nothing:
    every hit is written once, nothing again, each cause is said once and the stop
    names no notes.  Once a queue was full, the kernel's first error may hide that
    it is full still: the note-offs stay owed and are tried again, and the stop
    names them."""
    bridge = started(rig)
    ctl = rig.ctl[0]
    ctl.send(press(BLUE), release(BLUE), press(GREEN))
    handled(bridge, 3)
    bridge.refuse_writes(FOREVER, causes[0])
    ctl.send(release(GREEN))
    if len(causes) > 1:
        # After two tries of the note-offs owed for a full queue, if any.
        assert bridge.wait_writes(len(SETUP) + 4 + (2 if causes[0] == errno.EAGAIN else 0))
        bridge.refuse_writes(FOREVER, causes[1])
    ctl.send(press(RED), release(RED))
    log = bridge.wait_log(lambda log: off(RED) in [shape(w.events[0]) for w in log.writes])
    time.sleep(0.5)
    tried = len(bridge.log().writes) - len(log.writes)
    if unreleased:
        # About five at the quick pace.
        assert tried >= 3
    else:
        assert (len(log.writes), tried) == (len(SETUP) + 6, 0)
    log = stopped(bridge, signal.SIGTERM)
    assert bridge.stderr == told + (says("unreleased", notes=unreleased) if unreleased else "")
    assert log.seq_closes == 1


def full_pipe():
    """A pipe whose reader never reads, already full."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return r, w


def test_stop_with_nobody_reading_stderr(rig):
    """Standard error is a full pipe that nobody drains, the kit is unplugged and a
    note-off is owed for ever: the stop's lines are given up, never waited for."""
    r, w = full_pipe()
    try:
        rig.ctl[0].plug()
        bridge = rig.start(stderr=w)
        bridge.wait_announce()
        assert rig.ctl[0].accept()
        rig.ctl[0].send(press(YELLOW), release(YELLOW))
        handled(bridge, 2)
        bridge.refuse_writes(FOREVER, errno.EAGAIN)
        rig.ctl[0].send(press(ORANGE))
        assert bridge.wait_writes(len(SETUP) + 3)
        rig.ctl[0].unplug()
        # The line that says so is given up, and the bridge goes on waiting for the kit.
        bridge.wait_log(lambda log: log.ctl_closes == [0])
        bridge.proc.send_signal(signal.SIGTERM)
        assert bridge.wait_exit() == 0
        assert shapes([w.events[0] for w in bridge.log().writes])[-1] in (off(ORANGE), off(YELLOW))
    finally:
        os.close(r)
        os.close(w)
