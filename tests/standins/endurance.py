# SPDX-License-Identifier: MIT
"""Endurance runs on the stand-in and what makes them pass: random records, and a
sequencer that refuses writes.  bench/host_bench.py runs them long, tests/fast short.

Each run takes a bridge that has opened controller ctl, and returns an Outcome."""
import errno
import struct
import time

from kit import CHANNEL, PAD_BY_BUTTON, PADS, VELOCITY, says
from standin import JS_BUTTON, NOTEOFF, NOTEON, js_record

SETUP_EVENTS = 3  # bank select, program change and pitch bend, before any hit
RECORD = 8        # bytes of one struct js_event
# Errnos a sequencer write fails with when a subscriber's queue is full.
FULL_QUEUE_ERRNOS = (errno.EAGAIN, errno.ENOMEM)


class Outcome:
    """figures: name to number, for the bench's table; faults: the first few of what
    went wrong, in words, and fault_count of them in all.  It passed with none."""
    SHOWN = 20

    def __init__(self):
        self.figures, self.faults, self.fault_count = {}, [], 0

    def fault(self, text):
        self.fault_count += 1
        if len(self.faults) < self.SHOWN:
            self.faults.append(text)

    @property
    def passed(self):
        return self.fault_count == 0


def random_records(n, rng):
    """Half any 8 bytes at all, half records near the real ones (types 1, 2, 0x81,
    0x82, numbers around 0-4, values 0, 1, -1 or any) so pads get hit often."""
    out = bytearray()
    for i in range(n):
        if i & 1:
            out += rng.randbytes(RECORD)
        else:
            t = rng.choice((0x01, 0x81, 0x02, 0x82, 0x00, rng.randrange(256)))
            num = rng.choice((0, 1, 2, 3, 4, 5, rng.randrange(256)))
            val = rng.choice((0, 1, -1, 32767, -32768, rng.randrange(-32768, 32768)))
            out += js_record(t, num, val, rng.randrange(1 << 32))
    return bytes(out)


def expected_notes(records):
    """(type, note, velocity) the bridge must send for these records, in order: a
    note-on for a pad's button record with any value but 0, a note-off for 0,
    initial-state records alike, and nothing for any other record."""
    want = []
    for at in range(0, len(records), RECORD):
        (value,) = struct.unpack_from("=h", records, at + 4)  # host byte order, as the kernel's
        type_, number = records[at + 6], records[at + 7]
        if type_ & 0x7f == JS_BUTTON and number in PAD_BY_BUTTON:
            note = PAD_BY_BUTTON[number].note
            want.append((NOTEON, note, VELOCITY) if value else (NOTEOFF, note, 0))
    return want


def check_notes(out, events, want):
    """Adds a fault for every event that is wrong against the (type, note, velocity)
    wanted, and for every note missing or too many."""
    pad_notes = {pad.note for pad in PADS}
    for ev in events:
        # Every event a pad's note on our channel, sent at once from our port to its subscribers.
        if (ev.type not in (NOTEON, NOTEOFF) or ev.note not in pad_notes or ev.channel != CHANNEL
                or ev.queue != 253 or ev.dest != (254, 0)):
            out.fault("not a pad's note sent directly: %r" % ev)
    got = [(ev.type, ev.note, ev.velocity) for ev in events]
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            out.fault("note %d: %r, expected %r" % (i, g, w))
    for i in range(len(want), len(got)):
        out.fault("note %d: %r, expected none" % (i, got[i]))
    for i in range(len(got), len(want)):
        out.fault("note %d: none, expected %r" % (i, want[i]))


def random_run(bridge, ctl, records, feed=None, timeout=120.0):
    """Plays records, 8 bytes a packet, through feed(records) or else from here; every
    pad record must give its one note and nothing else may go out.  Then unplugs
    ctl: a bridge still alive must say so."""
    out = Outcome()
    count = len(records) // RECORD
    want = expected_notes(records)
    bridge.wait_writes(SETUP_EVENTS)
    if feed:
        feed(records)
    else:
        ctl.send(*(records[at:at + RECORD] for at in range(0, len(records), RECORD)))
    bridge.wait_handled(count, timeout)
    alive = bridge.proc.poll() is None
    events = bridge.log().events[SETUP_EVENTS:]
    check_notes(out, events, want)
    out.figures = dict(records=count, pad_records=len(want), events=len(events), wrong_events=out.fault_count,
                       alive=int(alive))
    ctl.unplug()
    if alive:
        bridge.wait_stderr(says("disconnected"))
    else:
        out.fault("the bridge exited with status %s" % bridge.proc.returncode)
    return out


def left_sounding(writes):
    """The notes that a subscriber may still be sounding after these writes, in order.
    A taken write reaches it, and so does one refused for another subscriber that
    takes nothing (any refusal but a full queue's).  One refused for a full queue
    means its queue overflowed, and the kernel then throws away all it had queued,
    our note-offs too: from there, every note played and not held may sound until
    a note-off for it is taken."""
    sounding, held, played = set(), set(), set()
    for w in writes:
        full = w.errno in FULL_QUEUE_ERRNOS
        for ev in w.events:
            if ev.type == NOTEON:
                held.add(ev.note)
                played.add(ev.note)
                if not full:
                    sounding.add(ev.note)
            elif ev.type == NOTEOFF:
                held.discard(ev.note)
                if not full:
                    sounding.discard(ev.note)
        if full:
            sounding |= played - held
    return sounding


def refusing_run(bridge, ctl, hits, every=10):
    """Presses and releases the pads in turn, one hit at a time, with one write in
    every ten (from the sixth on, a press or a release by turns) refused for a
    full queue, and
    nothing more played until the bridge has, with nobody playing, sent the
    note-off of every played pad that is up, in pad order: the subscriber that
    refused loses the note-offs it had taken too.  A refused note-on is lost.
    Every hit is written once, on its own, and the bridge goes on."""
    out = Outcome()
    hit_pads = [PADS[i // 2 % len(PADS)] for i in range(hits)]
    refused_at = {i for i in range(hits) if i % every == every // 2 + i // every % 2}
    bridge.wait_writes(SETUP_EVENTS)  # none of them may be the one refused
    want = []  # (refused, (type, note)) of every write after the set-up, in order
    played, held, waits = set(), set(), []
    for i, pad in enumerate(hit_pads):
        pressed = not i & 1
        if pressed:
            held.add(pad)
            played.add(pad)
        else:
            held.discard(pad)
        want.append((i in refused_at, (NOTEON if pressed else NOTEOFF, pad.note)))
        if i in refused_at:
            want += [(False, (NOTEOFF, p.note)) for p in PADS if p in played and p not in held]
            bridge.refuse_writes(1, FULL_QUEUE_ERRNOS[i // every % len(FULL_QUEUE_ERRNOS)])
        sent = time.monotonic()
        ctl.send(js_record(JS_BUTTON, pad.button, int(pressed)))
        if not bridge.wait_writes(SETUP_EVENTS + len(want)):
            break
        if i in refused_at:
            waits.append(time.monotonic() - sent)
    alive = bridge.proc.poll() is None
    writes = bridge.log().writes[SETUP_EVENTS:]
    for i, w in enumerate(writes):
        got = (bool(w.errno), [(ev.type, ev.note) for ev in w.events])
        expected = (want[i][0], [want[i][1]]) if i < len(want) else None
        if got != expected:
            out.fault("write %d: %s %r; expected %r" % (i, "refused" if got[0] else "written", got[1], expected))
    if len(writes) != len(want):
        out.fault("%d writes for %d hits, %d expected" % (len(writes), hits, len(want)))
    if left_sounding(writes):
        out.fault("left sounding: %r" % sorted(left_sounding(writes)))
    if not alive:
        out.fault("the bridge exited with status %s" % bridge.proc.returncode)
    out.figures = dict(hits=hits, refused=sum(1 for w in writes if w.errno),
                       written=sum(1 for w in writes if not w.errno),
                       sent_again=len(want) - hits, alive=int(alive),
                       idle_ms_max=round(max(waits, default=0) * 1000))
    return out
