# SPDX-License-Identifier: MIT
"""The rest of the sequencer, for a program of ours that asks about other clients
(quorvelle-drums-connect): the world file the stand-in answers from, and the
socket it reads the sequencer's announcements from (see README.md).

    with Rig() as rig, Sequencer(rig.dir) as seq:
        seq.world.add(SYSTEM)
        connector = rig.start(program=connect_path, args=[...], client=128)
        seq.accept()
        seq.start(synth)                  # world first, then its announcements
        log = seq.settle(connector)       # once it has handled them all
"""
import errno
import os
import socket
import struct
import time

from standin import Log, accept_once, errno_packet

# snd_seq_event types of the announcements.
(CLIENT_START, CLIENT_EXIT, CLIENT_CHANGE, PORT_START, PORT_EXIT, PORT_CHANGE,
 PORT_SUBSCRIBED, PORT_UNSUBSCRIBED) = range(60, 68)

# Port capabilities.
CAP_READ, CAP_WRITE, CAP_SUBS_READ, CAP_SUBS_WRITE, CAP_NO_EXPORT = 0x01, 0x02, 0x20, 0x40, 0x80
CAP_DUPLEX = 0x10

SYSTEM_ANNOUNCE = (0, 1)
QUEUE_DIRECT = 253


def event(type, data, source, dest):
    """One event sent directly from source to dest, as the kernel delivers it."""
    return struct.pack("=BBbBIIBBBB12s", type, 0, 0, QUEUE_DIRECT, 0, 0, *source, *dest, data)


def announcement(type, data, dest):
    """One event from the system's announce port to dest."""
    return event(type, data, SYSTEM_ANNOUNCE, dest)


def addr_data(client, port=0):
    return struct.pack("=BB", client, port)


def connect_data(sender, dest):
    return struct.pack("=BBBB", *sender, *dest)


class Client:
    """A sequencer client: its number, name, process and that process's cgroup
    lines (/proc/PID/cgroup), and its ports as (port, capability, name).
    hidden=ERRNO: its process is there, but /proc hides it (hidepid=)."""

    def __init__(self, number, name, pid=-1, cgroup=None, ports=(), kernel=False, hidden=None):
        self.number, self.name, self.pid, self.kernel, self.hidden = number, name, pid, kernel, hidden
        self.cgroup = [cgroup] if isinstance(cgroup, str) else list(cgroup or [])
        self.ports = list(ports)

    def port(self, index=0):
        return (self.number, self.ports[index][0])

    def renumbered(self, number, pid):
        """The same program started again as another client and process."""
        return Client(number, self.name, pid, self.cgroup, self.ports, self.kernel, self.hidden)

    def hidden_by(self, err):
        """The same, its process hidden: reading its cgroup fails with err."""
        c = self.copy()
        c.hidden = err
        return c

    def copy(self):
        return self.renumbered(self.number, self.pid)


SYSTEM = Client(0, "System", kernel=True, ports=[
    (0, CAP_READ | CAP_WRITE | CAP_SUBS_READ | CAP_SUBS_WRITE, "Timer"),
    (1, CAP_READ | CAP_SUBS_READ, "Announce")])
MIDI_THROUGH = Client(14, "Midi Through", kernel=True, ports=[
    (0, CAP_READ | CAP_WRITE | CAP_SUBS_READ | CAP_SUBS_WRITE, "Midi Through Port-0")])


class World:
    """What the stand-in answers about other clients and processes.  Connections
    are the test's to keep, as the kernel would: subscribed and refused."""

    def __init__(self, dir, self_cgroup):
        self.path = os.path.join(dir, "world")
        self.self_cgroup = [self_cgroup] if isinstance(self_cgroup, str) else list(self_cgroup or [])
        self.clients = {SYSTEM.number: SYSTEM}  # the kernel's own is always there
        self.subscribed = set()  # (sender, dest)
        self.refused = {}  # (sender, dest) -> errno

    def add(self, *clients):
        # Copies: a test's clients stay as they were for the next.
        for c in clients:
            self.clients[c.number] = c.copy()

    def text(self):
        lines = ["cgroup self " + line for line in self.self_cgroup]
        for c in sorted(self.clients.values(), key=lambda c: c.number):
            lines.append("client %d %s %d %s" % (c.number, "kernel" if c.kernel else "user", c.pid, c.name))
            lines += ["port %d:%d 0x%x %s" % (c.number, port, caps, name) for port, caps, name in c.ports]
            if c.hidden:
                lines.append("hidden %d %d" % (c.pid, c.hidden))
            elif not c.kernel:
                lines += ["cgroup %d %s" % (c.pid, line) for line in c.cgroup]
        lines += ["subscribed %d:%d %d:%d" % (s + d) for s, d in sorted(self.subscribed)]
        lines += ["refuse %d:%d %d:%d %d" % (s + d + (e,)) for (s, d), e in sorted(self.refused.items())]
        return "".join(line + "\n" for line in lines)

    def write(self):
        # Whole or not at all: the program may be reading it right now.
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            f.write(self.text())
        os.rename(tmp, self.path)


class Sequencer:
    """The kernel's side of a program's sequencer: the world, and the socket the
    announcements go through, a packet a read.  lost=True changes the world
    without telling: the announcements were lost (overrun() then says so)."""

    def __init__(self, dir, own=(128, 0), self_cgroup=None):
        self.dir = dir
        self.own = own
        self.world = World(dir, self_cgroup)
        self.world.write()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(os.path.join(dir, "seq"))
        s.listen(1)
        self.listener, self.conn = s, None
        self.packets = 0  # sent to the program
        self.seen = 0  # its subscriptions taken into the world

    def accept(self, timeout=5.0):
        """Waits for the program to open the sequencer; False if it did not."""
        return accept_once(self, timeout)

    def send(self, *packets):
        """Each packet is what one read returns: whole events, or errno_packet()."""
        if not self.accept():
            raise AssertionError("the sequencer was never opened")
        for p in packets:
            self.conn.send(p)
            self.packets += 1

    def announce(self, events, lost=False):
        """The world as it is now, then the announcements of how it got so."""
        self.world.write()
        if not lost:
            self.send(*[announcement(type, data, self.own) for type, data in events])

    @staticmethod
    def start_events(client):
        return ([(CLIENT_START, addr_data(client.number)), (CLIENT_CHANGE, addr_data(client.number))]
                + [(PORT_START, addr_data(*client.port(i))) for i in range(len(client.ports))])

    def start(self, client, lost=False):
        """A client starts, names itself and makes its ports."""
        self.world.add(client)
        self.announce(self.start_events(client), lost)

    def announce_again(self, number):
        """The start of a client that is there, told late."""
        self.announce(self.start_events(self.world.clients[number]))

    def add_port(self, number, port, caps, name, lost=False):
        self.world.clients[number].ports.append((port, caps, name))
        self.announce([(PORT_START, addr_data(number, port))], lost)

    def remove_port(self, number, port, lost=False):
        """A client deletes one of its ports and stays."""
        client = self.world.clients[number]
        client.ports = [p for p in client.ports if p[0] != port]
        gone = sorted(pair for pair in self.world.subscribed if (number, port) in pair)
        self.world.subscribed -= set(gone)
        self.announce([(PORT_UNSUBSCRIBED, connect_data(s, d)) for s, d in gone]
                      + [(PORT_EXIT, addr_data(number, port))], lost)

    def exit(self, number, lost=False):
        """A client goes: its connections first, then its ports, then itself."""
        client = self.world.clients.pop(number)
        gone = sorted(pair for pair in self.world.subscribed if number in (pair[0][0], pair[1][0]))
        self.world.subscribed -= set(gone)
        self.announce([(PORT_UNSUBSCRIBED, connect_data(s, d)) for s, d in gone]
                      + [(PORT_EXIT, addr_data(*client.port(i))) for i in range(len(client.ports))]
                      + [(CLIENT_EXIT, addr_data(number))], lost)

    def unsubscribe(self, sender, dest, lost=False):
        """Somebody removes a connection."""
        self.world.subscribed.discard((sender, dest))
        self.announce([(PORT_UNSUBSCRIBED, connect_data(sender, dest))], lost)

    def forge(self, source, events):
        """Another client writes events of its own making straight to the program's
        port, all in one write, which one read returns.  The kernel stamps the
        writer's client number as the source; the port is the writer's to claim."""
        self.send(b"".join(event(type, data, source, self.own) for type, data in events))

    def fail_read(self, err):
        """The program's next read fails with err."""
        self.send(errno_packet(err))

    def overrun(self):
        """The program's queue overflowed: its next read fails with ENOSPC."""
        self.fail_read(errno.ENOSPC)

    def settle(self, program, timeout=5.0):
        """The log once the program has handled every packet and is reading again.
        Its new connections go into the world with their announcements, as the
        kernel would make them, and are handled too."""
        log_path = os.path.join(self.dir, "log")
        deadline = time.monotonic() + timeout
        while True:
            log = Log(log_path)
            if log.seq_reads >= self.packets + 1:
                made = [(s, d) for err, s, d in log.subscriptions[self.seen:] if err == 0]
                self.seen = len(log.subscriptions)
                if not made:
                    return log
                self.world.subscribed |= set(made)
                self.announce([(PORT_SUBSCRIBED, connect_data(s, d)) for s, d in made])
                continue
            if program.proc.poll() is not None:
                raise AssertionError("exited with status %d before handling packet %d: %s"
                                     % (program.proc.returncode, log.seq_reads, program.stderr))
            if time.monotonic() > deadline:
                raise AssertionError("handled %d of %d packets" % (max(log.seq_reads - 1, 0), self.packets))
            time.sleep(0.005)

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                s.close()
        self.conn = self.listener = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
