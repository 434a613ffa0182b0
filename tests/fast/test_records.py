"""Which joystick records become which notes."""
import pytest

from drums import SETUP, on, off, shapes, started, handled
from standin import EINTR_PACKET, JS_AXIS, JS_BUTTON, JS_INIT, js_record

B, A, I = JS_BUTTON, JS_AXIS, JS_INIT

RECORDS = [
    # type, number, value, what goes out
    (B, 0, 1, [on(46)]),
    (B, 1, 1, [on(49)]),
    (B, 2, 1, [on(40)]),
    (B, 3, 1, [on(45)]),
    (B, 4, 1, [on(36)]),
    (B | I, 0, 1, [on(46)]),
    (B | I, 1, 1, [on(49)]),
    (B | I, 2, 1, [on(40)]),
    (B | I, 3, 1, [on(45)]),
    (B | I, 4, 1, [on(36)]),
    (B, 0, 0, [off(46)]),
    (B | I, 4, 0, [off(36)]),
    (B, 1, -1, [on(49)]),
    (B, 2, 32767, [on(40)]),
    (A, 0, 1, []),
    (A, 2, 32767, []),
    (A | I, 1, -1, []),
    (A | I, 3, 0, []),
    (B | A, 0, 1, []),
    (B, 5, 1, []),
    (B, 255, 1, []),
    (B | I, 5, 1, []),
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
    rig.ctl[0].send(js_record(B, 1, 1), js_record(B, 2, 1)[:short], EINTR_PACKET, js_record(B, 3, 1))
    log = handled(bridge, 4)
    assert shapes(log.events) == SETUP + [on(49), on(45)]
    assert bridge.stderr == ""
