"""A controller that goes away and comes back."""
import time

from drums import SETUP, on, off, press, release, shapes, started, handled

ABSENCE = 2.0


def test_unplug_sleep_and_replug(rig):
    bridge = started(rig, client=150, port=3)
    rig.ctl[0].send(press(3), press(0), release(0))
    handled(bridge, 3)

    rig.ctl[0].unplug()
    bridge.wait_stderr("Drum controller disconnected\n")
    log = bridge.log()
    # Only the pad still held is released, and the dead fd is not kept.
    assert shapes(log.events) == SETUP + [on(45), on(46), off(46), off(45)]
    assert log.ctl_closes == [0]

    opens, cpu = sum(log.ctl_opens), bridge.cpu_seconds()
    start = time.monotonic()
    time.sleep(ABSENCE)
    absent = time.monotonic() - start
    cpu = bridge.cpu_seconds() - cpu
    attempts = sum(bridge.log().ctl_opens) - opens
    # Both paths about every half second, asleep in between.
    assert cpu < 0.2
    assert 4 <= attempts <= 2 * (absent / 0.5 + 2)
    assert bridge.stderr == "Drum controller disconnected\n"

    rig.ctl[1].plug()
    bridge.wait_stderr("Drum controller reconnected\n")
    rig.ctl[1].send(press(2))
    log = handled(bridge, 1 + 3 + 1)
    assert shapes(log.events) == SETUP + [on(45), on(46), off(46), off(45), on(40)]
    assert all(ev.source[1] == 3 for ev in log.events)
    assert log.seq_opens == 1 and len(log.ports) == 1 and log.client_names == ["Quorvelle Drums"]
    assert log.seq_closes == 0
    assert bridge.stdout == 'Opened "Quorvelle Drums" [150:3]\n'
    assert bridge.stderr == "Drum controller disconnected\nDrum controller reconnected\n"
