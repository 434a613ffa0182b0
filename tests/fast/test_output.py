# SPDX-License-Identifier: MIT
"""What goes out on the sequencer: the client, the port, every event's bytes, refused writes."""
import errno
import signal
import time

import pytest

from drums import SETUP, TAKES_NOTHING, on, off, press, release, shape, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, NAME, PAD_BY_BUTTON, PADS, says
from endurance import left_sounding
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


def test_refused_writes_owe_the_note_off_of_every_played_pad_that_is_up(rig):
    """The refused note-on is lost.  The refused note-off goes out again with
    nobody playing, and so does the note-off of the orange pad, which was taken
    before: the kernel empties the queue of the subscriber that refused.  The
    held blue pad owes nothing."""
    bridge = started(rig)
    ctl = rig.ctl[0]
    ctl.send(press(ORANGE), release(ORANGE), press(BLUE))
    handled(bridge, 3)
    bridge.refuse_writes(2, errno.ENOMEM)
    ctl.send(press(GREEN), release(GREEN))
    assert bridge.wait_writes(len(SETUP) + 7, timeout=1.0)
    ctl.send(press(RED))
    log = handled(bridge, 6)
    assert [(w.errno, shapes(w.events)) for w in log.writes[3:]] == [
        (0, [on(ORANGE)]), (0, [off(ORANGE)]), (0, [on(BLUE)]),
        (errno.ENOMEM, [on(GREEN)]), (errno.ENOMEM, [off(GREEN)]),
        (0, [off(GREEN)]), (0, [off(ORANGE)]), (0, [on(RED)])]
    assert bridge.proc.poll() is None and bridge.stderr == ""


# Two pads overlapping, then one hit again; a refusal may fall on any of its writes.
STREAM = [press(BLUE), press(RED), release(BLUE), release(RED), press(BLUE), release(BLUE)]
RELEASE_UNDER_HELD = 2
LAST_RELEASE = len(STREAM) - 1
# A subscriber's queue is full, or a subscriber takes nothing at all (then only
# writes of the stream itself can be refused: none is sent again).
REFUSAL_ERRNOS = (errno.EAGAIN, errno.ENOENT)
REFUSALS = [(err, at, count, "idle") for err in REFUSAL_ERRNOS for at in range(len(STREAM)) for count in (1, 2)
            if err == errno.EAGAIN or at + count <= len(STREAM)] + \
    [(err, at, 1, ending) for err in REFUSAL_ERRNOS for at in (RELEASE_UNDER_HELD, LAST_RELEASE)
     for ending in ("hit", "unplug", "stop")]


def record_pad(record):
    return PAD_BY_BUTTON[record[7]], record[4] != 0


def record_shape(record):
    pad, pressed = record_pad(record)
    return on(pad) if pressed else off(pad)


@pytest.mark.parametrize("err,at,count,ending", REFUSALS,
                         ids=["%s-write%d-refused%dx-then-%s" % ((errno.errorcode[r[0]],) + r[1:]) for r in REFUSALS])
def test_refused_writes_leave_no_note_on(rig, err, at, count, ending):
    """The sequencer refuses count writes from the one for record at: a subscriber's
    queue is full (EAGAIN), or a subscriber takes nothing (ENOENT) while the others
    get them.  Then nobody plays, or somebody does, or the kit is unplugged, or the
    bridge is stopped: whichever, every note that any subscriber may still be
    sounding gets its note-off within a second, and no note-on is sent twice.
    Only a full queue has note-offs sent again; the other cause is said once."""
    bridge = started(rig)
    ctl = rig.ctl[0]
    records = STREAM + ([press(GREEN), release(GREEN)] if ending == "hit" else [])
    for i, record in enumerate(records):
        if i == at:
            bridge.refuse_writes(count, err)
        ctl.send(record)
        handled(bridge, i + 1)
    if ending == "unplug":
        ctl.unplug()
        bridge.wait_stderr(says("disconnected"))
    elif ending == "stop":
        bridge.proc.send_signal(signal.SIGTERM)
        assert bridge.wait_exit() == 0
    log = bridge.wait_log(lambda log: not left_sounding(log.writes), timeout=1.0)
    assert log.refused == count
    presses_tried = [w.events[0].note for w in log.writes if w.events[0].type == NOTEON]
    assert presses_tried == [record_pad(r)[0].note for r in records if record_pad(r)[1]]
    told = TAKES_NOTHING if err == errno.ENOENT else ""
    assert bridge.stderr == told + ("" if ending != "unplug" else says("disconnected"))
    if err == errno.ENOENT:
        # Past a few of the quick pace's tries: nothing was sent again.
        time.sleep(0.3)
        assert shapes(bridge.log().events) == SETUP + [record_shape(r) for i, r in enumerate(records)
                                                       if not at <= i < at + count]


def test_refused_setup_messages_are_not_sent_late(rig):
    bridge = started(rig, env={"QD_STANDIN_REFUSE_WRITES": 3, "QD_STANDIN_REFUSE_ERRNO": errno.EIO})
    rig.ctl[0].send(press(YELLOW))
    log = handled(bridge, 1)
    assert [(w.errno, shapes(w.events)) for w in log.writes] == \
        [(errno.EIO, [ev]) for ev in SETUP] + [(0, [on(YELLOW)])]
