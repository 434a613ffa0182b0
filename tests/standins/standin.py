# SPDX-License-Identifier: MIT
"""Runs the real quorvelle-drums under the qd_standin preload, plays a drum
controller into it and reads back what the stand-in saw (see README.md).

Shared by tests/fast and bench/:

    with Rig() as rig:
        rig.ctl[0].plug()
        bridge = rig.start(client=142, port=5)
        bridge.wait_announce()
        rig.ctl[0].send(js_record(JS_BUTTON, 0, 1))
        log = bridge.wait_log(lambda log: len(log.events) == 4)

    PYTHONPATH=tests/harness/python python3 tests/standins/standin.py dump DIR/log
                                        prints a log, one record a line
"""
import errno
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The kits' own facts are in tests/harness/python/kit.py, for the tests that run no stand-in too.
import kit

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build_dir = os.environ.get("QD_BUILD_DIR") or os.path.join(top, "build")
bridge_path = os.environ.get("QD_BRIDGE") or os.path.join(build_dir, "quorvelle-drums")
connect_path = os.environ.get("QD_CONNECT") or os.path.join(build_dir, "quorvelle-drums-connect")
preload_path = os.environ.get("QD_STANDIN_LIB") or os.path.join(
    build_dir, "tests", "standins", "qd_standin.so")

EINTR_PACKET = b"QD-STANDIN-EINTR"


def errno_packet(err):
    """A packet that makes one sequencer read fail with err, when the sequencer is read."""
    return b"QD-STANDIN-ERRNO" + struct.pack("=i", err)

JS_BUTTON, JS_AXIS, JS_INIT = 0x01, 0x02, 0x80


def js_record(type, number, value, time_ms=0):
    """One struct js_event as the joystick driver hands it out."""
    return struct.pack("=IhBB", time_ms & 0xffffffff, value, type, number)


# Log record kinds, as in qd_standin.c.
(REC_SEQ_OPEN, REC_SEQ_IOCTL, REC_CLIENT_NAME, REC_PORT, REC_WRITE, REC_WRITE_REFUSED,
 REC_SEQ_CLOSE, REC_CTL_OPEN, REC_CTL_GONE, REC_CTL_CLOSE, REC_EXIT, REC_SUBSCRIBE,
 REC_SEQ_READ) = range(1, 14)
REC_NAMES = {v: k[4:].lower() for k, v in globals().items() if k.startswith("REC_")}

MAX_KITS = 8  # the header's room for the kits' open counters
HEADER = struct.Struct("=8sQ%dIIIiIQQII" % MAX_KITS)
RECORD = struct.Struct("=III")
REFUSE_OFFSET = 16 + 4 * MAX_KITS + 4  # refuse_writes, refuse_errno in the header
assert len(kit.KITS) <= MAX_KITS, "more kits than the stand-in's log has room for"

EVENT_SIZE = 28
# snd_seq_event types the bridge sends.
NOTEON, NOTEOFF, CONTROLLER, PGMCHANGE, PITCHBEND = 6, 7, 10, 11, 13
SND_SEQ_EVENT_LENGTH_MASK = 0x0c
SND_SEQ_EVENT_LENGTH_VARIABLE = 0x04


class Event:
    """One struct snd_seq_event, every field, and the data read each way it can be."""
    __slots__ = ("raw", "type", "flags", "tag", "queue", "time", "source", "dest", "data")

    def __init__(self, raw):
        self.raw = bytes(raw[:EVENT_SIZE])
        (self.type, self.flags, self.tag, self.queue, t0, t1, sc, sp, dc, dp,
         self.data) = struct.unpack("=BBbBIIBBBB12s", self.raw)
        self.time = (t0, t1)
        self.source = (sc, sp)
        self.dest = (dc, dp)

    # data.note
    channel = property(lambda self: self.data[0])
    note = property(lambda self: self.data[1])
    velocity = property(lambda self: self.data[2])
    off_velocity = property(lambda self: self.data[3])
    duration = property(lambda self: struct.unpack_from("=I", self.data, 4)[0])
    # data.control
    param = property(lambda self: struct.unpack_from("=I", self.data, 4)[0])
    value = property(lambda self: struct.unpack_from("=i", self.data, 8)[0])
    length_bits = property(lambda self: self.flags & SND_SEQ_EVENT_LENGTH_MASK)

    def __repr__(self):
        return ("Event(type=%d flags=0x%02x tag=%d queue=%d time=%d.%d source=%d:%d dest=%d:%d"
                " data=%s)" % ((self.type, self.flags, self.tag, self.queue) + self.time
                               + self.source + self.dest + (self.data.hex(" "),)))


def decode_events(buf):
    """The event records in the bytes of one write; variable-length data is skipped."""
    events, at = [], 0
    while at + EVENT_SIZE <= len(buf):
        ev = Event(buf[at:at + EVENT_SIZE])
        events.append(ev)
        at += EVENT_SIZE
        if ev.length_bits == SND_SEQ_EVENT_LENGTH_VARIABLE:
            at += struct.unpack_from("=I", ev.data, 0)[0]
    return events


class Write:
    """A write(2) on the sequencer fd: errno 0 when it went through."""
    __slots__ = ("count", "errno", "data")

    def __init__(self, count, err, data):
        self.count, self.errno, self.data = count, err, data

    @property
    def events(self):
        return decode_events(self.data)

    def __repr__(self):
        return "Write(%d bytes, errno %d, %r)" % (self.count, self.errno, self.events)


class Log:
    """The stand-in's log file, read at one moment."""

    def __init__(self, path, records=True):
        """records=False reads the header's counters alone: a long run's log is large."""
        try:
            with open(path, "rb") as f:
                buf = f.read(-1 if records else HEADER.size)
        except FileNotFoundError:
            buf = b""
        self.records = []
        if len(buf) < HEADER.size:
            self.ctl_opens, self.seq_opens, self.ctl_reads = [0] * len(kit.KITS), 0, 0
            self.writes_done, self.write_bytes, self.refused = 0, 0, 0
            return
        magic, used, *fields = HEADER.unpack_from(buf)
        opens = fields[:MAX_KITS]
        (self.seq_opens, _refuse, _errno, _log_data, self.writes_done, self.write_bytes,
         self.refused, self.ctl_reads) = fields[MAX_KITS:]
        assert magic == b"QDLOG2\n\0", magic
        # The kits that are not there are never opened.
        assert not any(opens[len(kit.KITS):]), opens
        self.ctl_opens = opens[:len(kit.KITS)]
        at = HEADER.size
        end = at + used if records else at
        while at < end:
            kind, arg, n = RECORD.unpack_from(buf, at)
            at += RECORD.size
            self.records.append((kind, arg, buf[at:at + n]))
            at += (n + 3) & ~3

    def of(self, kind):
        return [(arg, data) for k, arg, data in self.records if k == kind]

    @property
    def writes(self):
        """Every write on the sequencer fd, refused ones too, in order."""
        return [Write(arg, 0, data) if kind == REC_WRITE else Write(len(data), arg, data)
                for kind, arg, data in self.records if kind in (REC_WRITE, REC_WRITE_REFUSED)]

    @property
    def events(self):
        """The events of the writes that went through, in order."""
        return [ev for w in self.writes if not w.errno for ev in w.events]

    @property
    def client_names(self):
        return [data.decode() for arg, data in self.of(REC_CLIENT_NAME)]

    @property
    def ports(self):
        """Ports asked for: dicts of errno, client, port, capability, type, flags, name."""
        ports = []
        for err, data in self.of(REC_PORT):
            client, port, cap, type_, flags, name = struct.unpack("=IIIII64s", data)
            ports.append(dict(errno=err, client=client, port=port, capability=cap, type=type_,
                              flags=flags, name=name.split(b"\0")[0].decode()))
        return ports

    @property
    def ioctls(self):
        return [(req, struct.unpack("=i", data)[0]) for req, data in self.of(REC_SEQ_IOCTL)]

    @property
    def ctl_open_results(self):
        """(path index, errno) for every controller open attempt, in order."""
        return [(index, struct.unpack("=i", data)[0]) for index, data in self.of(REC_CTL_OPEN)]

    @property
    def ctl_closes(self):
        """Path index of every controller fd closed, in order."""
        return [index for index, data in self.of(REC_CTL_CLOSE)]

    @property
    def seq_closes(self):
        return len(self.of(REC_SEQ_CLOSE))

    @property
    def seq_open_flags(self):
        return [struct.unpack("=i", data)[0] for err, data in self.of(REC_SEQ_OPEN)]

    @property
    def subscriptions(self):
        """(errno answered, sender, dest) of every subscription asked for, in order."""
        subs = []
        for err, data in self.of(REC_SUBSCRIBE):
            sc, sp, dc, dp = struct.unpack("=IIII", data)
            subs.append((err, (sc, sp), (dc, dp)))
        return subs

    @property
    def seq_reads(self):
        """Sequencer reads begun: n packets of announcements are handled once n + 1 have begun."""
        return len(self.of(REC_SEQ_READ))

    @property
    def left_open(self):
        """(sequencer fds, controller fds) still open when the process exited, or None."""
        ex = self.of(REC_EXIT)
        return struct.unpack("=II", ex[-1][1]) if ex else None

    def kinds(self):
        return [REC_NAMES[k] for k, arg, data in self.records]


def dump(path, out=sys.stdout):
    log = Log(path)
    print("seq opens %d, controller opens %s, controller reads %d, writes %d (%d bytes), refused %d"
          % (log.seq_opens, log.ctl_opens, log.ctl_reads, log.writes_done, log.write_bytes,
             log.refused), file=out)
    ports = iter(log.ports)
    for kind, arg, data in log.records:
        name = REC_NAMES.get(kind, str(kind))
        if kind in (REC_WRITE, REC_WRITE_REFUSED):
            w = Write(arg, 0, data) if kind == REC_WRITE else Write(len(data), arg, data)
            print("%s %d bytes%s" % (name, w.count, " errno %d" % w.errno if w.errno else ""), file=out)
            for ev in w.events:
                print("  %r" % ev, file=out)
        elif kind == REC_SEQ_IOCTL:
            print("%s 0x%08x errno %d" % (name, arg, struct.unpack("=i", data)[0]), file=out)
        elif kind == REC_PORT:
            p = next(ports)
            print('%s errno %d: %d:%d "%s" capability 0x%x type 0x%x flags 0x%x'
                  % (name, p["errno"], p["client"], p["port"], p["name"], p["capability"], p["type"],
                     p["flags"]), file=out)
        elif kind in (REC_SEQ_OPEN, REC_CTL_OPEN, REC_EXIT):
            print("%s %d %s" % (name, arg, struct.unpack("=%di" % (len(data) // 4), data)), file=out)
        elif kind == REC_CLIENT_NAME:
            print("%s %d %s" % (name, arg, data.decode()), file=out)
        elif kind == REC_SUBSCRIBE:
            print("%s errno %d: %d:%d to %d:%d" % ((name, arg) + struct.unpack("=IIII", data)), file=out)
        else:
            print("%s %d" % (name, arg), file=out)


def accept_once(end, timeout):
    """Takes the program's connection to end.listener, once, into end.conn;
    False if it did not come within timeout seconds."""
    if end.conn:
        return True
    end.listener.settimeout(timeout)
    try:
        end.conn, _ = end.listener.accept()
    except socket.timeout:
        return False
    end.conn.settimeout(None)
    return True


class Controller:
    """The drum controller behind one kit's link: a SOCK_SEQPACKET listener in the
    rig's directory under the link's own name."""

    def __init__(self, dir, index):
        self.index = index
        self.dir = dir
        self.path = os.path.join(dir, os.path.basename(kit.DEVICE_PATHS[index]))
        self.listener = None
        self.conn = None

    def plug(self, mode=0o755, listen=True):
        """Makes the link appear.  Not listening, it is there but cannot be opened (ENODEV);
        without write access for the bridge's user, opening it fails with EACCES."""
        # The long name does not fit in sun_path: bind a short one and rename it.
        short = os.path.join(self.dir, ".ctl%d" % self.index)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(short)
        if listen:
            s.listen(8)
        os.chmod(short, mode)
        os.rename(short, self.path)
        self.listener = s

    def unplug(self):
        """Hang up: the bridge's reads fail with ENODEV from now on, and the link is gone."""
        # Link and listener go first, so that no reopen slips in before the hang-up.
        if os.path.lexists(self.path):
            os.unlink(self.path)
        for s in (self.listener, self.conn):
            if s:
                s.close()
        self.conn = self.listener = None

    def accept(self, timeout=5.0):
        """Waits for the bridge to open this controller; False if it did not."""
        return accept_once(self, timeout)

    def send(self, *packets):
        """Sends each packet as one read's worth: js_record()s, short bytes, EINTR_PACKET."""
        if not self.accept():
            raise AssertionError("the bridge did not open controller %d" % self.index)
        for p in packets:
            self.conn.send(p)


class Bridge:
    """The bridge process (or another of ours: program, args), its stdout and stderr in
    files, its stand-in log."""

    def __init__(self, dir, client=None, port=None, user=None, env=None, program=None, args=(), **popen):
        program = program or bridge_path
        self.dir = dir
        self.log_path = os.path.join(dir, "log")
        e = dict(os.environ, LD_PRELOAD=preload_path, QD_STANDIN_DIR=dir)
        if client is not None:
            e["QD_STANDIN_CLIENT"] = str(client)
        if port is not None:
            e["QD_STANDIN_PORT"] = str(port)
        e.update({k: str(v) for k, v in (env or {}).items()})
        cmd = [program]
        if user is not None:
            # The build tree may be out of the user's reach; copies in our directory are not.
            bin_dir = os.path.join(dir, "bin")
            os.makedirs(bin_dir, exist_ok=True)
            cmd = [shutil.copy(program, bin_dir)]
            e["LD_PRELOAD"] = shutil.copy(preload_path, bin_dir)
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
        cmd += [str(a) for a in args]
        self.out_path = os.path.join(dir, "stdout")
        self.err_path = os.path.join(dir, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            streams = dict(stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            streams.update(popen)
            self.proc = subprocess.Popen(cmd, env=e, **streams)

    @property
    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    @property
    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def log(self):
        return Log(self.log_path)

    def wait_announce(self, timeout=5.0):
        """The announce line, once it is there (or "" if the bridge exited without it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.stdout
            if out.endswith("\n") or self.proc.poll() is not None:
                return out
            time.sleep(0.005)
        raise AssertionError("no announce line within %gs" % timeout)

    def wait_log(self, pred, timeout=5.0):
        """The log once pred(log) holds; fails if it never does."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if pred(log):
                return log
            if time.monotonic() > deadline:
                raise AssertionError("stand-in log never got there: %s" % log.kinds())
            time.sleep(0.005)

    def wait_counters(self, pred, timeout=5.0):
        """Whether pred(log) came to hold, the log read for its counters alone, before the
        bridge exited or the time ran out."""
        deadline = time.monotonic() + timeout
        while not pred(Log(self.log_path, records=False)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.002)
        return True

    def wait_writes(self, count, timeout=5.0):
        """Whether the bridge made count sequencer writes, refused ones too."""
        return self.wait_counters(lambda log: log.writes_done + log.refused >= count, timeout)

    def wait_handled(self, packets, timeout=5.0):
        """Whether the bridge handled that many controller packets: it is back in read() for the next."""
        return self.wait_counters(lambda log: log.ctl_reads >= packets + 1, timeout)

    def wait_stderr(self, text, timeout=5.0):
        deadline = time.monotonic() + timeout
        while text not in self.stderr:
            if time.monotonic() > deadline:
                raise AssertionError("no %r on stderr: %r" % (text, self.stderr))
            time.sleep(0.005)

    def wait_exit(self, timeout=5.0):
        return self.proc.wait(timeout)

    def refuse_writes(self, count, err=errno.EIO):
        """Makes the next count sequencer writes fail with err, from now on."""
        fd = os.open(self.log_path, os.O_WRONLY)
        try:
            os.pwrite(fd, struct.pack("=Ii", count, err), REFUSE_OFFSET)
        finally:
            os.close(fd)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


class Rig:
    """A directory with a controller for each kit and at most one bridge; cleans up after itself."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qd-")
        os.chmod(self.dir, 0o777)  # so that a bridge run as nobody can keep its log here
        self.ctl = [Controller(self.dir, index) for index in range(len(kit.KITS))]
        self.bridge = None

    def start(self, **kw):
        self.bridge = Bridge(self.dir, **kw)
        return self.bridge

    def close(self):
        if self.bridge:
            self.bridge.stop()
        for c in self.ctl:
            c.unplug()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        sys.exit("usage: standin.py dump LOGFILE")
