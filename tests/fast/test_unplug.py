# SPDX-License-Identifier: MIT
"""A controller that goes away and comes back."""
import time

from drums import SETUP, on, off, press, release, shapes, started, handled
from kit import BLUE, DEVICE_PATHS, RED, YELLOW, NAME, says

ABSENCE = 2.0


def test_unplug_sleep_and_replug(rig):
    bridge = started(rig, client=150, port=3)
    rig.ctl[0].send(press(YELLOW), press(BLUE), release(BLUE))
    handled(bridge, 3)

    rig.ctl[0].unplug()
    bridge.wait_stderr(says("disconnected"))
    log = bridge.log()
    # Only the pad still held is released, and the dead fd is not kept.
    assert shapes(log.events) == SETUP + [on(YELLOW), on(BLUE), off(BLUE), off(YELLOW)]
    assert log.ctl_closes == [0]

    opens, cpu = sum(log.ctl_opens), bridge.cpu_seconds()
    start = time.monotonic()
    time.sleep(ABSENCE)
    absent = time.monotonic() - start
    cpu = bridge.cpu_seconds() - cpu
    attempts = sum(bridge.log().ctl_opens) - opens
    # Every path about every half second, asleep in between.
    assert cpu < 0.2
    assert 2 * len(DEVICE_PATHS) <= attempts <= len(DEVICE_PATHS) * (absent / 0.5 + 2)
    assert bridge.stderr == says("disconnected")

    # Back as the last kit: the bridge looks through them all.
    rig.ctl[-1].plug()
    bridge.wait_stderr(says("reconnected"))
    rig.ctl[-1].send(press(RED))
    log = handled(bridge, 1 + 3 + 1)
    assert shapes(log.events) == SETUP + [on(YELLOW), on(BLUE), off(BLUE), off(YELLOW), on(RED)]
    assert all(ev.source[1] == 3 for ev in log.events)
    assert log.seq_opens == 1 and len(log.ports) == 1 and log.client_names == [NAME]
    assert log.seq_closes == 0
    assert bridge.stdout == says("opened", client=150, port=3)
    assert bridge.stderr == says("disconnected", "reconnected")
