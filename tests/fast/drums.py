# SPDX-License-Identifier: MIT
"""What the bridge should send, in the form the fast tests compare events in."""
from kit import CHANNEL, VELOCITY
from standin import CONTROLLER, JS_BUTTON, JS_INIT, NOTEOFF, NOTEON, PGMCHANGE, PITCHBEND, js_record

SETUP = [("controller", CHANNEL, 0, 0), ("pgmchange", CHANNEL, 0), ("pitchbend", CHANNEL, 0)]

# What the bridge says, once, when the sequencer refuses a note for another
# cause than a full queue.
TAKES_NOTHING = "A subscriber takes no notes: it reads no events, or filters notes out\n"
REFUSED = "The sequencer refused a note: {reason}\n"


def on(pad):
    return ("noteon", CHANNEL, pad.note, VELOCITY)


def off(pad):
    return ("noteoff", CHANNEL, pad.note, 0)


def shape(ev):
    """The fields that matter for each kind of event the bridge sends."""
    if ev.type == NOTEON:
        return ("noteon", ev.channel, ev.note, ev.velocity)
    if ev.type == NOTEOFF:
        return ("noteoff", ev.channel, ev.note, ev.velocity)
    if ev.type == CONTROLLER:
        return ("controller", ev.channel, ev.param, ev.value)
    if ev.type == PGMCHANGE:
        return ("pgmchange", ev.channel, ev.value)
    if ev.type == PITCHBEND:
        return ("pitchbend", ev.channel, ev.value)
    return ("type", ev.type)


def shapes(events):
    return [shape(ev) for ev in events]


def press(pad, init=False):
    return js_record(JS_BUTTON | (JS_INIT if init else 0), pad.button, 1)


def release(pad, init=False):
    return js_record(JS_BUTTON | (JS_INIT if init else 0), pad.button, 0)


def started(rig, ctl=0, **kw):
    """A bridge that has announced itself and opened controller ctl."""
    rig.ctl[ctl].plug()
    bridge = rig.start(**kw)
    bridge.wait_announce()
    assert rig.ctl[ctl].accept(), bridge.stderr
    return bridge


def handled(bridge, packets):
    """The log once the bridge has handled that many packets: it is back in read() for the next."""
    return bridge.wait_log(lambda log: log.ctl_reads >= packets + 1)
