# SPDX-License-Identifier: MIT
"""Which joystick records become which notes."""
import pytest

from drums import SETUP, on, off, press, release, shapes, started, handled
from kit import BLUE, GREEN, RED, YELLOW, ORANGE, PADS
from standin import EINTR_PACKET, JS_AXIS, JS_BUTTON, JS_INIT, js_record

B, A, I = JS_BUTTON, JS_AXIS, JS_INIT
PAST_THE_PADS = len(PADS)

RECORDS = [
    # type, number, value, what goes out
    *[(B, pad.button, 1, [on(pad)]) for pad in PADS],
    *[(B | I, pad.button, 1, [on(pad)]) for pad in PADS],
    (B, BLUE.button, 0, [off(BLUE)]),
    (B | I, ORANGE.button, 0, [off(ORANGE)]),
    (B, GREEN.button, -1, [on(GREEN)]),
    (B, RED.button, 32767, [on(RED)]),
    (A, 0, 1, []),
    (A, 2, 32767, []),
    (A | I, 1, -1, []),
    (A | I, 3, 0, []),
    (B | A, BLUE.button, 1, []),
    (B, PAST_THE_PADS, 1, []),
    (B, 255, 1, []),
    (B | I, PAST_THE_PADS, 1, []),
]


@pytest.mark.parametrize("type,number,value,expected", RECORDS,
                         ids=["type%#x-num%d-val%d" % r[:3] for r in RECORDS])
def test_record(rig, type, number, value, expected):
    bridge = started(rig)
    rig.ctl[0].send(js_record(type, number, value))
    log = handled(bridge, 1)
    assert shapes(log.events) == SETUP + expected
    assert len(log.writes) == len(SETUP) + len(expected)


@pytest.mark.parametrize("short", [1, 7])
def test_short_read_and_eintr_are_not_records(rig, short):
    bridge = started(rig)
    # If the short read were handled, the green press would be handled again from the stale rest.
    rig.ctl[0].send(press(GREEN), press(RED)[:short], EINTR_PACKET, press(YELLOW))
    log = handled(bridge, 4)
    assert shapes(log.events) == SETUP + [on(GREEN), on(YELLOW)]
    assert bridge.stderr == ""


# What one read may return: the joystick driver hands out every record waiting, up to
# its queue of 64, in one read, and the state burst after an open comes all at once.
STATE = [release(p, init=True) for p in PADS]
BURSTS = {
    # The kit's state, then a pad let go inside the same read: that release must not be lost.
    "state-then-release": (
        [press(BLUE, init=True), *STATE[1:4], press(ORANGE, init=True), release(BLUE)],
        [on(BLUE), off(GREEN), off(RED), off(YELLOW), on(ORANGE), off(BLUE)]),
    "hits-and-other-records": (
        [press(RED), js_record(A, 0, 300), release(RED), js_record(B, PAST_THE_PADS, 1), press(GREEN)],
        [on(RED), off(RED), on(GREEN)]),
    "a-full-queue": (
        [(press if i % 2 == 0 else release)(PADS[i // 2 % len(PADS)]) for i in range(64)],
        [(on if i % 2 == 0 else off)(PADS[i // 2 % len(PADS)]) for i in range(64)]),
    "a-piece-of-a-record-at-the-end": ([press(YELLOW), release(YELLOW), press(RED)[:5]],
                                       [on(YELLOW), off(YELLOW)]),
}


@pytest.mark.parametrize("records,expected", BURSTS.values(), ids=BURSTS.keys())
def test_one_read_of_many_records(rig, records, expected):
    bridge = started(rig)
    rig.ctl[0].send(b"".join(records))
    log = handled(bridge, 1)
    assert shapes(log.events) == SETUP + expected
    assert len(log.writes) == len(SETUP) + len(expected)
    # Handled in one read: the next one is already waiting for more.
    assert log.ctl_reads == 2
