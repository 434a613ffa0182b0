// SPDX-License-Identifier: MIT
// quorvelle-drums-connect: keeps a drum bridge connected to its synth.
//
//   quorvelle-drums-connect BRIDGE_UNIT SYNTH_UNIT
//
// Whenever the port of either end appears, whichever came first and however
// late, the synth's port is subscribed to the bridge's.  Each end is known by
// the systemd unit its process runs in, beside our own (the same slice of the
// same service manager), never by a client name, which any program can take.
// A connection that someone removes stays removed until either end starts
// again, or its port goes: we act on ports that appear and go, never on
// connections that go.
#include "bridge_port.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static snd_seq_t *seq_handle = nullptr;
static int my_port;
static const char *my_name = "quorvelle-drums-connect";

// The folder of cgroups our own unit's sits in.
static char my_slice[4096];

static const unsigned char no_client = (unsigned char)-1;

// One end of the connection: the unit its process runs in, what its port
// must allow, and the port and process we know of there (client no_client
// when there is none).  The process counts too: a client number comes free
// when its client goes, and an end started again may take it.
struct end {
    const char *unit;
    unsigned int caps;
    snd_seq_addr_t addr;
    int pid;
};

// The bridge's port is read from, the synth's written to; the units come
// from the command line.
static end ends[] = {
    { nullptr, bridge_port_caps, { no_client, 0 }, 0 },
    { nullptr, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, { no_client, 0 }, 0 },
};
static end &bridge = ends[0];
static end &synth = ends[1];
static const int n_ends = sizeof ends / sizeof ends[0];

static void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...)
{
}

// The unified hierarchy's path of a process ("self" for ours), from the
// "0::" line of /proc/PID/cgroup.  Returns 0, or why there is none: the
// errno of the open (the process is gone, or /proc hides it from us), or
// ENODATA when the file holds no such path.
static int read_cgroup(const char *pid, char *path, size_t size)
{
    char file[64], text[8192];
    snprintf(file, sizeof file, "/proc/%s/cgroup", pid);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return ENODATA;
    text[n] = 0;
    char *line = text;
    while (line && strncmp(line, "0::", 3) != 0) {
        line = strchr(line, '\n');
        if (line)
            line++;
    }
    if (!line)
        return ENODATA;
    line += 3;
    size_t len = strcspn(line, "\n");
    if (len == 0 || len >= size)
        return ENODATA;
    memcpy(path, line, len);
    path[len] = 0;
    return 0;
}

// Whether /proc hides a process that is there: hidepid=1 denies its files
// (EPERM, or EACCES), hidepid=2 makes it look gone (ENOENT).  A process that
// is truly gone cannot be signalled; one that is there but someone else's
// answers EPERM.
static bool hidden_process(int pid, int err)
{
    if (err != EPERM && err != EACCES && err != ENOENT)
        return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Their clients are never taken for an end.  Said once: it is so for every
// client of every other user, at every announcement.
static void tell_hidden_once(int client, int pid, int err)
{
    static bool told;
    if (told)
        return;
    fprintf(stderr, "Cannot read /proc/%d/cgroup of client %d (%s): /proc hides other users' processes, "
            "and clients it hides are never connected\n", pid, client, strerror(err));
    told = true;
}

// Which end a client is, and its process: the process must run in one of
// the two units, in our slice.  Kernel clients and clients of other slices are
// neither: null.
static end *end_of_client(int client, int *pid_out)
{
    snd_seq_client_info_t *info;
    snd_seq_client_info_alloca(&info);
    if (snd_seq_get_any_client_info(seq_handle, client, info) < 0)
        return nullptr;
    int pid = snd_seq_client_info_get_pid(info);
    if (pid <= 0)
        return nullptr;
    *pid_out = pid;
    char pid_text[16], path[4096];
    snprintf(pid_text, sizeof pid_text, "%d", pid);
    int err = read_cgroup(pid_text, path, sizeof path);
    if (err) {
        if (hidden_process(pid, err))
            tell_hidden_once(client, pid, err);
        return nullptr;
    }
    char *unit = strrchr(path, '/');
    if (!unit || (size_t)(unit - path) != strlen(my_slice) || strncmp(path, my_slice, unit - path) != 0)
        return nullptr;
    unit++;
    for (end &e : ends) {
        if (strcmp(unit, e.unit) == 0)
            return &e;
    }
    return nullptr;
}

static void connect_ends()
{
    const snd_seq_addr_t &from = bridge.addr, &to = synth.addr;
    if (from.client == no_client || to.client == no_client)
        return;
    snd_seq_port_subscribe_t *sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
    int err = snd_seq_subscribe_port(seq_handle, sub);
    // Already connected is as good as connected.
    if (err < 0 && err != -EBUSY) {
        fprintf(stderr, "Cannot connect %d:%d to %d:%d: %s\n", from.client, from.port,
                to.client, to.port, snd_strerror(err));
        return;
    }
    printf("Connected %d:%d to %d:%d\n", from.client, from.port, to.client, to.port);
    fflush(stdout);
}

// Takes a port as an end's when it is one (the first of its client's that can
// be connected that way).  Returns 1 when that end is new: it has started.
static int take_port(const snd_seq_addr_t &addr)
{
    snd_seq_port_info_t *info;
    snd_seq_port_info_alloca(&info);
    if (snd_seq_get_any_port_info(seq_handle, addr.client, addr.port, info) < 0)
        return 0;
    unsigned int caps = snd_seq_port_info_get_capability(info);
    int pid;
    end *e = end_of_client(addr.client, &pid);
    if (!e || (caps & e->caps) != e->caps || e->addr.client == addr.client)
        return 0;
    e->addr = addr;
    e->pid = pid;
    return 1;
}

static void look_at_port(const snd_seq_addr_t &addr)
{
    if (take_port(addr))
        connect_ends();
}

// Takes the first port of a client that can be an end's, as take_port does.
static int take_client(int client)
{
    snd_seq_port_info_t *port;
    snd_seq_port_info_alloca(&port);
    snd_seq_port_info_set_client(port, client);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(seq_handle, port) >= 0) {
        if (take_port(*snd_seq_port_info_get_addr(port)))
            return 1;
    }
    return 0;
}

// An end's port went, and the connection with it; its client may live on
// with another port of the right kind, which is then that end's.
static void forget_port(const snd_seq_addr_t &addr)
{
    bool was_end = false;
    for (end &e : ends) {
        if (e.addr.client == addr.client && e.addr.port == addr.port) {
            e.addr.client = no_client;
            was_end = true;
        }
    }
    if (was_end && take_client(addr.client))
        connect_ends();
}

static void forget_client(int client)
{
    for (end &e : ends) {
        if (e.addr.client == client)
            e.addr.client = no_client;
    }
}

// Every port there is: at start, and after announcements were lost.  The two
// are connected only when an end is not the one we knew before, though it may
// have the same address: it exited and started again while we were not told.
static void look_at_all_ports()
{
    snd_seq_client_info_t *client;
    snd_seq_client_info_alloca(&client);
    end known[n_ends];
    for (int i = 0; i < n_ends; i++) {
        known[i] = ends[i];
        ends[i].addr.client = no_client;
    }
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_handle, client) >= 0)
        take_client(snd_seq_client_info_get_client(client));
    bool changed = false;
    for (int i = 0; i < n_ends; i++) {
        const end &e = ends[i];
        if (e.addr.client != known[i].addr.client || e.addr.port != known[i].addr.port || e.pid != known[i].pid)
            changed = true;
    }
    if (changed)
        connect_ends();
}

static int open_sequencer()
{
    snd_lib_error_set_handler(quiet_alsa_errors);
    if (snd_seq_open(&seq_handle, "hw", SND_SEQ_OPEN_INPUT, 0) < 0) {
        fprintf(stderr, "Failed to open sequencer\n");
        return 0;
    }
    snd_seq_set_client_name(seq_handle, my_name);
    // Only we may connect to the port that hears the announcements.
    my_port = snd_seq_create_simple_port(seq_handle, my_name,
                                         SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                         SND_SEQ_PORT_TYPE_APPLICATION);
    if (my_port < 0 ||
        snd_seq_connect_from(seq_handle, my_port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
        fprintf(stderr, "Failed to hear the sequencer's announcements\n");
        snd_seq_close(seq_handle);
        return 0;
    }
    return 1;
}

// Our port must be writable for the announcements to reach it, so any
// program that may open the sequencer can send it events of its own making.
// The kernel stamps the true sender on each: only the system's are heeded.
static bool from_the_kernel(const snd_seq_event_t &ev)
{
    return ev.source.client == SND_SEQ_CLIENT_SYSTEM && ev.source.port == SND_SEQ_PORT_SYSTEM_ANNOUNCE;
}

static void handle_announcement(const snd_seq_event_t &ev)
{
    if (!from_the_kernel(ev))
        return;
    switch (ev.type) {
    case SND_SEQ_EVENT_PORT_START:
        look_at_port(ev.data.addr);
        break;
    case SND_SEQ_EVENT_PORT_EXIT:
        forget_port(ev.data.addr);
        break;
    case SND_SEQ_EVENT_CLIENT_EXIT:
        forget_client(ev.data.addr.client);
        break;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: quorvelle-drums-connect BRIDGE_UNIT SYNTH_UNIT\n");
        return 2;
    }
    bridge.unit = argv[1];
    synth.unit = argv[2];
    char self[4096];
    char *slice_end;
    if (read_cgroup("self", self, sizeof self) || !(slice_end = strrchr(self, '/'))) {
        fprintf(stderr, "Cannot tell which unit this runs in\n");
        return 1;
    }
    *slice_end = 0;
    snprintf(my_slice, sizeof my_slice, "%s", self);
    if (!open_sequencer())
        return 1;
    look_at_all_ports();
    for (;;) {
        snd_seq_event_t *ev;
        int err = snd_seq_event_input(seq_handle, &ev);
        if (err == -ENOSPC) {
            // Our queue overflowed and announcements were lost, the kernel's
            // among them or not: another program's flood can do it too.  The
            // look connects only an end that is not the one we knew.
            look_at_all_ports();
        } else if (err >= 0 && ev) {
            handle_announcement(*ev);
        } else if (err != -EINTR && err != -EAGAIN) {
            fprintf(stderr, "Cannot read the sequencer's announcements: %s\n", snd_strerror(err));
            snd_seq_close(seq_handle);
            return 1;
        }
    }
}
