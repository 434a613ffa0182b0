# SPDX-License-Identifier: MIT
"""What goes out on the sequencer: the client, the port, every event's bytes, refused writes."""
import errno
import signal

import pytest

from drums import SETUP, on, off, press, release, shape, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, NAME, PAD_BY_BUTTON, PADS, says
from standin import NOTEON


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


def test_refused_note_on_is_lost_and_refused_note_off_goes_out_again(rig):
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
        (0, [on(BLUE)]), (errno.ENOMEM, [on(GREEN)]), (errno.ENOMEM, [off(GREEN)]),
        (0, [off(GREEN)]), (0, [on(RED)])]
    assert bridge.proc.poll() is None and bridge.stderr == ""


# Two pads overlapping, then one hit again; a refusal may fall on any of its writes.
STREAM = [press(BLUE), press(RED), release(BLUE), release(RED), press(BLUE), release(BLUE)]
LAST_RELEASE = len(STREAM) - 1
REFUSALS = [(at, count, "hit") for at in range(len(STREAM)) for count in (1, 2)] + \
    [(LAST_RELEASE, 1, "unplug"), (LAST_RELEASE, 1, "stop")]


def record_pad(record):
    return PAD_BY_BUTTON[record[7]], record[4] != 0


@pytest.mark.parametrize("at,count,ending", REFUSALS,
                         ids=["write%d-refused%dx-then-%s" % r for r in REFUSALS])
def test_refused_writes_leave_no_note_on(rig, at, count, ending):
    """The sequencer refuses count writes from the one for record at (a subscriber's
    queue is full).  A refused note-on is lost, never sent late; a refused note-off
    goes out again ahead of whatever goes out next, until it is taken."""
    bridge = started(rig)
    ctl = rig.ctl[0]
    held, sounding = set(), set()  # pads down on the kit / notes on, as subscribers heard them
    records = STREAM + ([press(GREEN), release(GREEN)] if ending == "hit" else [])
    presses_tried = []
    for i, record in enumerate(records):
        before = len(bridge.log().writes)
        if i == at:
            bridge.refuse_writes(count, errno.EAGAIN)
        ctl.send(record)
        writes = handled(bridge, i + 1).writes[before:]
        owed = {pad.note for pad in PADS if pad.note in sounding and pad not in held}
        # Every owed note-off is tried first, before this record's own event.
        assert {shape(w.events[0]) for w in writes[:len(owed)]} == \
            {("noteoff", 0, note, 0) for note in owed}, (i, writes)
        pad, down = record_pad(record)
        (held.add if down else held.discard)(pad)
        for w in writes:
            ev = w.events[0]
            if ev.type == NOTEON:
                presses_tried.append(ev.note)
            if not w.errno:
                (sounding.add if ev.type == NOTEON else sounding.discard)(ev.note)
    if ending == "unplug":
        ctl.unplug()
        bridge.wait_stderr(says("disconnected"))
    elif ending == "stop":
        bridge.proc.send_signal(signal.SIGTERM)
        assert bridge.wait_exit() == 0
    log = bridge.log()
    # No extra note-on: each press tried once, whether it was taken or not.
    assert presses_tried == [record_pad(r)[0].note for r in records if record_pad(r)[1]]
    # And every note-off got there in the end.
    for ev in log.events[len(SETUP):]:
        (sounding.add if ev.type == NOTEON else sounding.discard)(ev.note)
    assert not sounding, log.writes
    assert log.refused == count


def test_refused_setup_messages_are_not_sent_late(rig):
    bridge = started(rig, env={"QD_STANDIN_REFUSE_WRITES": 3, "QD_STANDIN_REFUSE_ERRNO": errno.EIO})
    rig.ctl[0].send(press(YELLOW))
    log = handled(bridge, 1)
    assert [(w.errno, shapes(w.events)) for w in log.writes] == \
        [(errno.EIO, [ev]) for ev in SETUP] + [(0, [on(YELLOW)])]
