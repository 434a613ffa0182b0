# SPDX-License-Identifier: MIT
"""quorvelle-drums-connect against the stood-in sequencer and /proc: which ports
it connects, when, and when it must not."""
import errno
import os

import pytest

import standin
from seq_world import (CAP_NO_EXPORT, CAP_READ, CAP_SUBS_READ, CAP_SUBS_WRITE, CAP_WRITE, CLIENT_EXIT,
                       MIDI_THROUGH, PORT_EXIT, PORT_START, SYSTEM_ANNOUNCE, Client, Sequencer, addr_data)

BRIDGE_UNIT = "quorvelle-drums.service"
SYNTH_UNIT = "quorvelle-drums-synth.service"
MANAGER = "/user.slice/user-1000.slice/user@1000.service"
SLICE = MANAGER + "/app.slice"
OTHER_USER_SLICE = "/user.slice/user-1001.slice/user@1001.service/app.slice"
SELF = "0::%s/quorvelle-drums-connect.service" % SLICE
ME = (128, 0)
NAME = "quorvelle-drums-connect"

BRIDGE_CAPS = CAP_READ | CAP_SUBS_READ
SYNTH_CAPS = CAP_WRITE | CAP_SUBS_WRITE
BRIDGE_PORT = [(0, BRIDGE_CAPS, "Quorvelle Drums")]
SYNTH_PORT = [(0, SYNTH_CAPS, "Synth input port (drums:0)")]


# Process ids above the kernel's greatest, so that no real process is taken for them.
def pid(n):
    return 4200000 + n


def unit(name, slice=SLICE):
    return "0::%s/%s" % (slice, name)


BRIDGE = Client(129, "Quorvelle Drums", pid(1), unit(BRIDGE_UNIT), BRIDGE_PORT)
SYNTH = Client(130, "FLUID Synth (drums)", pid(2), unit(SYNTH_UNIT), SYNTH_PORT)
B, S = BRIDGE.port(), SYNTH.port()

# The other of two, started again: as a new client, or as the same number once it is free.
SYNTH_NEW = SYNTH.renumbered(131, pid(3))
SYNTH_SAME = SYNTH.renumbered(130, pid(4))
BRIDGE_NEW = BRIDGE.renumbered(131, pid(5))
BRIDGE_SAME = BRIDGE.renumbered(129, pid(6))

# Their names and units, in the wrong places.
LOOK_ALIKES = {
    "bridge-name-in-a-login-session":
        Client(131, "Quorvelle Drums", pid(7), "0::/user.slice/user-1000.slice/session-2.scope", BRIDGE_PORT),
    "bridge-unit-of-another-user":
        Client(131, "Quorvelle Drums", pid(8), unit(BRIDGE_UNIT, OTHER_USER_SLICE), BRIDGE_PORT),
    "bridge-unit-of-the-system":
        Client(131, "Quorvelle Drums", pid(9), unit(BRIDGE_UNIT, "/system.slice"), BRIDGE_PORT),
    "synth-unit-of-another-user":
        Client(131, "FLUID Synth (drums)", pid(10), unit(SYNTH_UNIT, OTHER_USER_SLICE), SYNTH_PORT),
    "synth-unit-above-our-slice":
        Client(131, "FLUID Synth (drums)", pid(19), unit(SYNTH_UNIT, MANAGER), SYNTH_PORT),
    "synth-unit-in-another-slice-of-our-manager":
        Client(131, "FLUID Synth (drums)", pid(11), unit(SYNTH_UNIT, MANAGER + "/session.slice"), SYNTH_PORT),
    "synth-name-in-debians-fluidsynth-unit":
        Client(131, "FLUID Synth (drums)", pid(12), unit("fluidsynth.service"), SYNTH_PORT),
    "synth-unit-only-in-a-v1-hierarchy":
        Client(131, "FLUID Synth (drums)", pid(13), ["1:name=systemd:%s/%s" % (SLICE, SYNTH_UNIT),
                                                     "0::/user.slice/user-1000.slice/session-2.scope"], SYNTH_PORT),
    "synth-whose-process-is-gone":
        Client(131, "FLUID Synth (drums)", pid(14), None, SYNTH_PORT),
    "kernel-client-that-takes-anything":
        Client(24, "Launchkey MK3", kernel=True, ports=[(0, BRIDGE_CAPS | SYNTH_CAPS, "Launchkey MK3 MIDI 1")]),
}

# The synth's own cgroup file on a hybrid hierarchy: version 1 lines first.
SYNTH_HYBRID = Client(130, "FLUID Synth (drums)", pid(15), ["12:pids:%s/%s" % (SLICE, SYNTH_UNIT),
                                                            "1:name=systemd:%s/%s" % (SLICE, SYNTH_UNIT),
                                                            unit(SYNTH_UNIT)], SYNTH_PORT)
SYNTH_WITHOUT_PORT = Client(130, "FLUID Synth (drums)", pid(2), unit(SYNTH_UNIT))
# Ports that cannot be connected that way come first.
SYNTH_OUT_FIRST = Client(130, "FLUID Synth (drums)", pid(16), unit(SYNTH_UNIT), [
    (0, CAP_READ | CAP_SUBS_READ, "out"), (1, CAP_WRITE, "private in"), (2, SYNTH_CAPS, "in")])
BRIDGE_IN_FIRST = Client(129, "Quorvelle Drums", pid(17), unit(BRIDGE_UNIT), [
    (0, CAP_WRITE | CAP_SUBS_WRITE, "in"), (1, CAP_READ, "private out"), (3, BRIDGE_CAPS, "out")])
# Ends with a second port of the right kind.
SYNTH_TWO_INPUTS = Client(130, "FLUID Synth (drums)", pid(20), unit(SYNTH_UNIT), [
    (0, SYNTH_CAPS, "in"), (1, SYNTH_CAPS, "second in")])
BRIDGE_TWO_OUTPUTS = Client(129, "Quorvelle Drums", pid(21), unit(BRIDGE_UNIT), [
    (0, BRIDGE_CAPS, "out"), (1, BRIDGE_CAPS, "second out")])
# Somebody else's client, which neither end is.
DUMP = Client(132, "aseqdump", pid(18), "0::/user.slice/user-1000.slice/session-2.scope",
              [(0, CAP_WRITE | CAP_SUBS_WRITE, "aseqdump")])


# Announcements of another client's making, sent straight to the connector's
# port: any program that may open the sequencer can, since it must be writable.
# Its client number is stamped on them; the port it may claim, the announce
# port's number too.
FORGER = (DUMP.number, 1)
FORGED_RESTART = [(CLIENT_EXIT, addr_data(129)), (PORT_START, addr_data(*B))]
FORGED_FLOOD = [(CLIENT_EXIT, addr_data(130)), (PORT_EXIT, addr_data(*B)), (PORT_START, addr_data(*S)),
                (PORT_START, addr_data(*B))] * 60


def ok(sender, dest):
    return (0, sender, dest)


def case(id, before, steps, made, subscribed=(), refused=None):
    return pytest.param(before, steps, made, set(subscribed), refused or {}, id=id)


CASES = [
    case("bridge-first-then-synth", [BRIDGE], [("start", SYNTH)], [ok(B, S)]),
    case("synth-first-then-bridge", [SYNTH], [("start", BRIDGE)], [ok(B, S)]),
    case("both-there-at-start", [BRIDGE, SYNTH], [], [ok(B, S)]),
    case("both-there-at-start-already-connected", [BRIDGE, SYNTH], [], [(errno.EBUSY, B, S)], subscribed=[(B, S)]),
    # It starts while the synth is starting: its client is there, its port not yet.
    case("synth-port-comes-after-the-start", [BRIDGE, SYNTH_WITHOUT_PORT],
         [("add_port", 130, 0, SYNTH_CAPS, "Synth input port (drums:0)")], [ok(B, S)]),
    # The synth started between its subscribing to the announcements and its
    # first look, which found it: the announcements come after.
    case("synth-started-while-it-looked", [BRIDGE, SYNTH], [("announce_again", 130)], [ok(B, S)]),
    case("neither-then-both", [], [("start", BRIDGE), ("start", SYNTH)], [ok(B, S)]),
    case("synth-restarted-as-a-new-client", [BRIDGE, SYNTH], [("exit", 130), ("start", SYNTH_NEW)],
         [ok(B, S), ok(B, SYNTH_NEW.port())]),
    case("synth-restarted-as-the-same-client", [BRIDGE, SYNTH], [("exit", 130), ("start", SYNTH_SAME)],
         [ok(B, S), ok(B, S)]),
    case("bridge-restarted-as-a-new-client", [BRIDGE, SYNTH], [("exit", 129), ("start", BRIDGE_NEW)],
         [ok(B, S), ok(BRIDGE_NEW.port(), S)]),
    case("bridge-restarted-as-the-same-client", [BRIDGE, SYNTH], [("exit", 129), ("start", BRIDGE_SAME)],
         [ok(B, S), ok(B, S)]),
    case("synth-port-made-again", [BRIDGE, SYNTH],
         [("remove_port", 130, 0), ("add_port", 130, 1, SYNTH_CAPS, "again")], [ok(B, S), ok(B, (130, 1))]),
    # The connected port goes and the client lives on: its other port of the
    # right kind is the end's from then on, and is connected at once and after
    # the other end's restart.
    case("synth-port-gone-another-stays", [BRIDGE, SYNTH_TWO_INPUTS],
         [("remove_port", 130, 0), ("exit", 129), ("start", BRIDGE_NEW)],
         [ok(B, S), ok(B, (130, 1)), ok(BRIDGE_NEW.port(), (130, 1))]),
    case("bridge-port-gone-another-stays", [BRIDGE_TWO_OUTPUTS, SYNTH],
         [("remove_port", 129, 0), ("exit", 130), ("start", SYNTH_NEW)],
         [ok(B, S), ok((129, 1), S), ok((129, 1), SYNTH_NEW.port())]),
    case("synth-port-gone-the-others-of-the-wrong-kind", [BRIDGE, SYNTH_OUT_FIRST],
         [("remove_port", 130, 2), ("exit", 129), ("start", BRIDGE_NEW)], [ok(B, (130, 2))]),
    case("synth-gone-then-back", [BRIDGE, SYNTH], [("exit", 130), ("start", DUMP), ("start", SYNTH_NEW)],
         [ok(B, S), ok(B, SYNTH_NEW.port())]),
    case("synth-on-a-hybrid-hierarchy", [BRIDGE], [("start", SYNTH_HYBRID)], [ok(B, S)]),
    case("synth-output-port-first", [BRIDGE], [("start", SYNTH_OUT_FIRST)], [ok(B, (130, 2))]),
    case("synth-output-port-first-at-start", [BRIDGE, SYNTH_OUT_FIRST], [], [ok(B, (130, 2))]),
    case("bridge-input-port-first", [SYNTH], [("start", BRIDGE_IN_FIRST)], [ok((129, 3), S)]),
    case("bridge-input-port-first-at-start", [BRIDGE_IN_FIRST, SYNTH], [], [ok((129, 3), S)]),
    # Somebody removed the connection: it stays removed whatever else comes and
    # goes, until an end starts again.
    case("removed-stays-removed",
         [BRIDGE, SYNTH],
         [("unsubscribe", B, S), ("start", DUMP), ("add_port", 130, 1, SYNTH_CAPS, "second"),
          ("add_port", 129, 1, BRIDGE_CAPS, "second"), ("exit", 132)],
         [ok(B, S)]),
    case("removed-comes-back-when-the-synth-starts-again",
         [BRIDGE, SYNTH], [("unsubscribe", B, S), ("exit", 130), ("start", SYNTH_SAME)], [ok(B, S), ok(B, S)]),
    case("refused-then-synth-restarted", [BRIDGE, SYNTH], [("exit", 130), ("start", SYNTH_NEW)],
         [(errno.EPERM, B, S), ok(B, SYNTH_NEW.port())], refused={(B, S): errno.EPERM}),
    case("interrupted-read", [BRIDGE], [("fail_read", errno.EINTR), ("start", SYNTH)], [ok(B, S)]),
    # Announcements lost: what changed meanwhile is found by looking again.
    case("lost-nothing-changed", [BRIDGE, SYNTH], [("overrun",)], [ok(B, S)]),
    case("lost-while-removed-and-another-started",
         [BRIDGE, SYNTH], [("lost unsubscribe", B, S), ("lost start", DUMP), ("overrun",)], [ok(B, S)]),
    case("lost-both-starting", [], [("lost start", BRIDGE), ("lost start", SYNTH), ("overrun",)], [ok(B, S)]),
    case("lost-synth-restart-as-a-new-client", [BRIDGE, SYNTH],
         [("lost exit", 130), ("lost start", SYNTH_NEW), ("overrun",)], [ok(B, S), ok(B, SYNTH_NEW.port())]),
    case("lost-synth-restart-as-the-same-client", [BRIDGE, SYNTH],
         [("lost exit", 130), ("lost start", SYNTH_SAME), ("overrun",)], [ok(B, S), ok(B, S)]),
    case("lost-bridge-restart-as-the-same-client", [BRIDGE, SYNTH],
         [("lost exit", 129), ("lost start", BRIDGE_SAME), ("overrun",)], [ok(B, S), ok(B, S)]),
    case("lost-synth-exit-then-it-starts-again", [BRIDGE, SYNTH],
         [("lost exit", 130), ("overrun",), ("start", SYNTH_NEW)], [ok(B, S), ok(B, SYNTH_NEW.port())]),
    # The queue overflowed after the synth's announcements were queued: they come
    # after the look that already found it.
    case("lost-then-stale-announcements", [BRIDGE],
         [("lost start", SYNTH), ("overrun",), ("announce_again", 130)], [ok(B, S)]),
    # Announcements count only from the system's announce port.
    case("forged-restart-after-a-removal", [BRIDGE, SYNTH, DUMP],
         [("unsubscribe", B, S), ("forge", FORGER, FORGED_RESTART)], [ok(B, S)]),
    case("forged-synth-exit-then-a-real-restart", [BRIDGE, SYNTH, DUMP],
         [("forge", FORGER, [(CLIENT_EXIT, addr_data(130))]), ("exit", 130), ("start", SYNTH_NEW)],
         [ok(B, S), ok(B, SYNTH_NEW.port())]),
    case("forged-bridge-exit-then-a-real-synth-restart", [BRIDGE, SYNTH, DUMP],
         [("forge", FORGER, [(CLIENT_EXIT, addr_data(129))]), ("exit", 130), ("start", SYNTH_NEW)],
         [ok(B, S), ok(B, SYNTH_NEW.port())]),
    # More than its queue holds, in one write: what it read of them is ignored,
    # and the look after the overflow finds both ends as they were.
    case("forged-flood-after-a-removal", [BRIDGE, SYNTH, DUMP],
         [("unsubscribe", B, S), ("forge", FORGER, FORGED_FLOOD), ("overrun",)], [ok(B, S)]),
] + [case("look-alike-" + name, [], [("start", BRIDGE), ("start", SYNTH), ("start", other)], [ok(B, S)])
     for name, other in LOOK_ALIKES.items()] + [
    case("look-alike-there-at-start-" + name, [other], [("start", BRIDGE), ("start", SYNTH)], [ok(B, S)])
    for name, other in LOOK_ALIKES.items()] + [
    case("look-alike-with-the-bridge-alone-" + name, [BRIDGE], [("start", other)], [])
    for name, other in LOOK_ALIKES.items()]


def play(seq, connector, step):
    verb, *args = step
    lost = verb.startswith("lost ")
    verb = verb[len("lost "):] if lost else verb
    if verb == "overrun":
        seq.overrun()
    elif verb == "fail_read":
        seq.fail_read(*args)
    elif verb == "forge":
        seq.forge(*args)
    elif verb == "announce_again":
        seq.announce_again(*args)
    else:
        getattr(seq, verb)(*args, lost=lost)
    return seq.settle(connector)


@pytest.fixture
def seq(rig):
    with Sequencer(rig.dir, own=ME, self_cgroup=SELF) as s:
        yield s


def run(rig, seq, args=(BRIDGE_UNIT, SYNTH_UNIT), **kw):
    seq.world.write()
    return rig.start(program=standin.connect_path, args=args, client=ME[0], port=ME[1], **kw)


def started(rig, seq):
    connector = run(rig, seq)
    assert seq.accept(), connector.stderr
    return connector


@pytest.mark.parametrize("before,steps,made,subscribed,refused", CASES)
def test_connects(rig, seq, before, steps, made, subscribed, refused):
    """Each row: the clients there before the connector starts, what happens
    then, and every connection it asks for after the announcements', with the
    kernel's answer."""
    seq.world.add(MIDI_THROUGH, *before)
    seq.world.subscribed |= subscribed
    seq.world.refused.update(refused)
    connector = started(rig, seq)
    log = seq.settle(connector)
    for step in steps:
        log = play(seq, connector, step)
    assert log.subscriptions == [ok(SYSTEM_ANNOUNCE, ME)] + made
    assert connector.stdout == "".join("Connected %d:%d to %d:%d\n" % (s + d)
                                       for err, s, d in made if err in (0, errno.EBUSY))
    failed = ["Cannot connect %d:%d to %d:%d: " % (s + d) for err, s, d in made if err not in (0, errno.EBUSY)]
    lines = connector.stderr.splitlines()
    assert len(lines) == len(failed) and all(map(str.startswith, lines, failed)), connector.stderr
    assert connector.proc.poll() is None


HIDDEN = [pytest.param(errno.EPERM, id="hidepid-noaccess"), pytest.param(errno.EACCES, id="denied"),
          pytest.param(errno.ENOENT, id="hidepid-invisible")]


@pytest.mark.parametrize("err", HIDDEN)
def test_hidden_processes_are_named_once(rig, seq, err):
    """/proc hides the ends' processes (hidepid=): they are never connected, and
    it says why in one line, once, whatever it looks at after."""
    seq.world.add(MIDI_THROUGH, BRIDGE.hidden_by(err))
    connector = started(rig, seq)
    seq.settle(connector)
    for step in [("start", SYNTH.hidden_by(err)), ("exit", 130), ("start", SYNTH_NEW.hidden_by(err)),
                 ("exit", 129), ("start", BRIDGE_NEW.hidden_by(err)), ("overrun",)]:
        log = play(seq, connector, step)
    assert log.subscriptions == [ok(SYSTEM_ANNOUNCE, ME)]
    assert connector.stderr == ("Cannot read /proc/%d/cgroup of client 129 (%s): /proc hides other users' "
                                "processes, and clients it hides are never connected\n" % (BRIDGE.pid, os.strerror(err)))
    assert connector.stdout == "" and connector.proc.poll() is None


def test_client_port_and_announcements(rig, seq):
    """A client of its own name, whose one port only the announcements reach,
    reading them blocking."""
    connector = started(rig, seq)
    log = seq.settle(connector)
    assert log.client_names == [NAME]
    assert [(p["client"], p["port"], p["name"], p["capability"]) for p in log.ports] == \
        [(ME[0], ME[1], NAME, CAP_WRITE | CAP_NO_EXPORT)]
    assert [flags & (os.O_ACCMODE | os.O_NONBLOCK) for flags in log.seq_open_flags] == [os.O_RDONLY]
    assert log.subscriptions == [ok(SYSTEM_ANNOUNCE, ME)]


USAGE = "Usage: quorvelle-drums-connect BRIDGE_UNIT SYNTH_UNIT\n"
FAILURES = [
    pytest.param([], {}, 2, USAGE, id="no-arguments"),
    pytest.param([BRIDGE_UNIT], {}, 2, USAGE, id="one-argument"),
    pytest.param([BRIDGE_UNIT, SYNTH_UNIT, "x"], {}, 2, USAGE, id="three-arguments"),
    pytest.param(None, {"QD_STANDIN_SEQ_ERRNO": errno.ENOENT}, 1, "Failed to open sequencer\n", id="no-sequencer"),
    pytest.param(None, {"self": None}, 1, "Cannot tell which unit this runs in\n", id="no-cgroup-of-its-own"),
    pytest.param(None, {"refused": {(SYSTEM_ANNOUNCE, ME): errno.EPERM}}, 1,
                 "Failed to hear the sequencer's announcements\n", id="announcements-refused"),
    pytest.param(None, {"read": errno.EINVAL}, 1, "Cannot read the sequencer's announcements: ", id="read-fails"),
]


@pytest.mark.parametrize("args,how,status,says", FAILURES)
def test_fails(rig, seq, args, how, status, says):
    """Each way it gives up: its status, and one line on stderr."""
    if "self" in how:
        seq.world.self_cgroup = []
    seq.world.refused.update(how.get("refused", {}))
    env = {k: v for k, v in how.items() if k.startswith("QD_")}
    connector = run(rig, seq, **({} if args is None else {"args": args}), env=env)
    if "read" in how:
        seq.fail_read(how["read"])
    assert connector.wait_exit() == status
    assert connector.stderr.startswith(says) and connector.stderr.count("\n") == 1, connector.stderr
    assert connector.stdout == ""
    # It looks at its arguments and its own unit before it opens anything, and
    # closes what it opened.
    log = connector.log()
    assert (log.seq_opens == 0) == (status == 2 or "self" in how)
    if log.seq_opens:
        assert log.left_open == (0, 0)
