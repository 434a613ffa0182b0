# SPDX-License-Identifier: MIT
"""What goes out on the sequencer: the client, the port, every event's bytes, refused writes."""
import errno

from drums import SETUP, on, off, press, release, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, NAME, says


def test_client_port_and_announce_line(rig):
    bridge = started(rig, client=142, port=5)
    # Still running and blocked on the controller: the line did not wait for exit.
    assert bridge.proc.poll() is None
    assert bridge.stdout == says("opened", client=142, port=5)
    log = bridge.log()
    assert log.client_names == [NAME]
    assert [(p["client"], p["name"], p["capability"], p["type"]) for p in log.ports] == \
        [(142, NAME, 0x21, 0x100002)]
    # Every ioctl alsa-lib made is one the stand-in answers like the kernel.
    assert log.ioctls and all(err == 0 for req, err in log.ioctls)


def test_every_event_its_own_write_in_order(rig):
    bridge = started(rig, client=142, port=5)
    rig.ctl[0].send(release(BLUE, init=True), press(RED, init=True), press(BLUE), release(BLUE), press(ORANGE))
    log = handled(bridge, 5)
    assert shapes(log.events) == SETUP + [off(BLUE), on(RED), on(BLUE), off(BLUE), on(ORANGE)]
    assert [(w.count, w.errno, len(w.events)) for w in log.writes] == [(28, 0, 1)] * 8
    for ev in log.events:
        # Fixed length, sent directly, from our port to its subscribers.
        assert (ev.length_bits, ev.queue, ev.source[1], ev.dest) == (0, 253, 5, (254, 0)), ev


def test_refused_write_is_dropped_and_the_next_goes_alone(rig):
    bridge = started(rig)
    ctl = rig.ctl[0]
    ctl.send(press(BLUE))
    handled(bridge, 1)
    bridge.refuse_writes(2, errno.ENOMEM)
    ctl.send(press(GREEN), release(GREEN))
    handled(bridge, 3)
    ctl.send(press(RED))
    log = handled(bridge, 4)
    assert [(w.errno, shapes(w.events)) for w in log.writes[3:]] == [
        (0, [on(BLUE)]), (errno.ENOMEM, [on(GREEN)]), (errno.ENOMEM, [off(GREEN)]), (0, [on(RED)])]
    assert bridge.proc.poll() is None and bridge.stderr == ""


def test_refused_setup_messages_are_not_sent_late(rig):
    bridge = started(rig, env={"QD_STANDIN_REFUSE_WRITES": 3, "QD_STANDIN_REFUSE_ERRNO": errno.EIO})
    rig.ctl[0].send(press(YELLOW))
    log = handled(bridge, 1)
    assert [(w.errno, shapes(w.events)) for w in log.writes] == \
        [(errno.EIO, [ev]) for ev in SETUP] + [(0, [on(YELLOW)])]
