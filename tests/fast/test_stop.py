# SPDX-License-Identifier: MIT
"""Stopping the bridge: signals, and what it does with its standard streams."""
import os
import random
import signal
import threading
import time

import pytest

from drums import SETUP, on, off, press, release, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, PADS, says
from standin import Rig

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
