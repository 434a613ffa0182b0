/* SPDX-License-Identifier: MIT */
/*
 * qd_standin: stands in for the kernel under quorvelle-drums, loaded with LD_PRELOAD.
 *
 * /dev/snd/seq becomes an fd on /dev/null whose ioctls are answered here and whose
 * writes are logged; the kits' controller links become AF_UNIX SOCK_SEQPACKET
 * sockets in $QD_STANDIN_DIR that the test feeds js_event records through.
 * When the test writes a world ($QD_STANDIN_DIR/world: the sequencer's other
 * clients and ports, and the cgroups of their processes), the sequencer answers
 * for them too, /proc/PID/cgroup reads as the world says, and the sequencer can
 * be read: a socket the test feeds announcements through.
 * Everything else goes to libc untouched.  The log is a file mapped into memory,
 * so logging costs no system calls.  See README.md for the steering and the log.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <sound/asound.h>
#include <sound/asequencer.h>

#include "kit_facts.h"

/* The log header has room for this many kits, so that its layout stays put as kits come. */
#define MAX_KITS 8
_Static_assert(KIT_COUNT <= MAX_KITS, "more kits than the log header has room for");

/* The log file: this header, then records of struct log_record + data, 4-byte aligned. */
struct log_header {
	char magic[8];		      /* "QDLOG2\n" */
	uint64_t used;		      /* bytes of records after the header */
	uint32_t ctl_opens[MAX_KITS]; /* open attempts per controller path */
	uint32_t seq_opens;
	uint32_t refuse_writes; /* steered live: refuse this many writes to come */
	int32_t refuse_errno;	/* steered live: ... failing with this errno */
	uint32_t log_data;	/* 0: log write sizes only, not their bytes */
	uint64_t writes;	/* sequencer writes let through */
	uint64_t write_bytes;
	uint32_t refused;   /* sequencer writes refused */
	uint32_t ctl_reads; /* controller reads begun: n records sent are handled once n + 1 reads have begun */
};

_Static_assert(offsetof(struct log_header, refuse_writes) == 52 && sizeof(struct log_header) == 88,
	       "the layout that README.md and standin.py read");

struct log_record {
	uint32_t kind;
	uint32_t arg;
	uint32_t len; /* bytes of data that follow */
};

enum {
	REC_SEQ_OPEN = 1,  /* arg errno, data: open flags */
	REC_SEQ_IOCTL,	   /* arg request, data: errno answered */
	REC_CLIENT_NAME,   /* arg client, data: name */
	REC_PORT,	   /* arg errno, data: client, port, capability, type, flags, name[64] */
	REC_WRITE,	   /* arg byte count, data: the bytes (unless log_data is 0) */
	REC_WRITE_REFUSED, /* arg errno, data: the bytes */
	REC_SEQ_CLOSE,
	REC_CTL_OPEN,  /* arg path index, data: errno (0 when opened) */
	REC_CTL_GONE,  /* arg path index: the first read after unplugging */
	REC_CTL_CLOSE, /* arg path index */
	REC_EXIT,      /* data: sequencer fds, controller fds still open */
	REC_SUBSCRIBE, /* arg errno answered, data: sender client, port, dest client, port */
	REC_SEQ_READ,  /* arg bytes asked for: a sequencer read begun */
};

enum { FD_NONE,
       FD_SEQ,
       FD_CTL0 /* + the kit's index */ };
#define MAX_FDS 4096

static unsigned char fd_kind[MAX_FDS];
static unsigned char fd_gone[MAX_FDS]; /* an unplugged controller: ENODEV for ever */
static unsigned char fd_feed[MAX_FDS]; /* a sequencer fd that is the test's announcement socket */

static const char seq_path[] = "/dev/snd/seq";
static const struct kit_facts kits[] = KITS;
/* A packet of exactly these bytes makes the controller read fail once with EINTR. */
static const char eintr_packet[16] = "QD-STANDIN-EINTR";
/* These bytes and an int make a sequencer read fail once with that errno. */
static const char errno_packet[16] = "QD-STANDIN-ERRNO";

/* libc's own, found at first use: other libraries' constructors may call us before ours has run. */
#define REAL_FN(name) ({                               \
	if (!real_##name)                              \
		real_##name = dlsym(RTLD_NEXT, #name); \
	real_##name;                                   \
})
#define REAL(name, ...) REAL_FN(name)(__VA_ARGS__)

static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real___read_chk)(int, void *, size_t, size_t);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);
/* The open family's are defined with their wrappers below; this one is used before. */
static int (*real_open)(const char *, int, ...);

static const char *dir;
static char log_path[4096];
static struct log_header *hdr;
static size_t map_size;

static int client = 128;
static int next_port;
static int port_count;
static int seq_errno;
static int port_errno;
static int name_errno;
static char client_name[64];

/* Our own ports, for the world's answers about our client. */
#define OWN_PORTS 16
static struct own_port {
	int port;
	unsigned int caps;
	char name[64];
} own_ports[OWN_PORTS];

__attribute__((constructor)) static void standin_init(void)
{
	dir = getenv("QD_STANDIN_DIR");
	if (dir && !*dir)
		dir = NULL;
}

static int env_int(const char *name, int def)
{
	const char *s = getenv(name);
	return s && *s ? atoi(s) : def;
}

static void fail(const char *what)
{
	char msg[4200];
	int n = snprintf(msg, sizeof msg, "qd_standin: %s %s: %s\n", what, log_path, strerror(errno));
	REAL(write, 2, msg, n);
	_exit(99);
}

/* Maps the log at first use, not at load: only the process that touches a stood-in
 * device gets one (setpriv and env in front of the bridge do not). */
static void log_init(void)
{
	if (hdr)
		return;
	snprintf(log_path, sizeof log_path, "%s/log", dir);
	int fd = REAL(open, log_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	map_size = 1 << 20;
	if (fd < 0 || ftruncate(fd, map_size) < 0)
		fail("cannot create");
	hdr = mmap(NULL, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (hdr == MAP_FAILED)
		fail("cannot map");
	/* The mapping outlives the fd; keeping none open leaves the bridge's fds as they were. */
	REAL(close, fd);
	memcpy(hdr->magic, "QDLOG2\n", 8);
	hdr->refuse_writes = env_int("QD_STANDIN_REFUSE_WRITES", 0);
	hdr->refuse_errno = env_int("QD_STANDIN_REFUSE_ERRNO", EIO);
	hdr->log_data = env_int("QD_STANDIN_LOG_DATA", 1);
	client = env_int("QD_STANDIN_CLIENT", 128);
	next_port = env_int("QD_STANDIN_PORT", 0);
	seq_errno = env_int("QD_STANDIN_SEQ_ERRNO", 0);
	port_errno = env_int("QD_STANDIN_PORT_ERRNO", 0);
	name_errno = env_int("QD_STANDIN_NAME_ERRNO", 0);
	snprintf(client_name, sizeof client_name, "Client-%d", client);
}

static void log_grow(size_t need)
{
	size_t size = map_size;
	while (size < need)
		size *= 2;
	int fd = REAL(open, log_path, O_RDWR | O_CLOEXEC);
	if (fd < 0 || ftruncate(fd, size) < 0)
		fail("cannot grow");
	void *p = mremap(hdr, map_size, size, MREMAP_MAYMOVE);
	if (p == MAP_FAILED)
		fail("cannot remap");
	REAL(close, fd);
	hdr = p;
	map_size = size;
}

static void log_rec(uint32_t kind, uint32_t arg, const void *data, uint32_t len)
{
	uint64_t used = hdr->used;
	size_t need = sizeof(struct log_record) + ((len + 3) & ~3u);
	if (sizeof *hdr + used + need > map_size)
		log_grow(sizeof *hdr + used + need);
	unsigned char *p = (unsigned char *)(hdr + 1) + used;
	struct log_record rec = { kind, arg, len };
	memcpy(p, &rec, sizeof rec);
	if (len)
		memcpy(p + sizeof rec, data, len);
	/* Readers trust only what "used" covers, so it moves last. */
	__atomic_store_n(&hdr->used, used + need, __ATOMIC_RELEASE);
}

static int ours(int fd)
{
	return fd >= 0 && fd < MAX_FDS ? fd_kind[fd] : FD_NONE;
}

static int keep_fd(int fd, int kind)
{
	if (fd >= MAX_FDS) {
		REAL(close, fd);
		errno = EMFILE;
		return -1;
	}
	fd_kind[fd] = kind;
	fd_gone[fd] = 0;
	fd_feed[fd] = 0;
	return fd;
}

/* The world the test writes: the sequencer's other clients and their ports, the
 * cgroups of processes, and which connections exist.  It is read again at every
 * question, so the test changes it by rewriting the file (see README.md). */
#define WORLD_CLIENTS 64
#define WORLD_PORTS 256
#define WORLD_PAIRS 32

struct world_client {
	int client, type, pid;
	char name[64];
};
struct world_port {
	int client, port;
	unsigned int caps;
	char name[64];
};
/* A connection that exists (err EBUSY) or one that is refused with err. */
struct world_pair {
	int sender_client, sender_port, dest_client, dest_port, err;
};

static struct world {
	int clients, ports, pairs;
	struct world_client client[WORLD_CLIENTS + 1]; /* and ours */
	struct world_port port[WORLD_PORTS + OWN_PORTS];
	struct world_pair pair[WORLD_PAIRS];
	char text[65536];
} world;

/* The rest of the line, as a name of at most 63 bytes. */
static void take_name(char *to, const char *from, size_t len)
{
	if (len > 63)
		len = 63;
	memcpy(to, from, len);
	to[len] = 0;
}

static void world_line(const char *line, size_t len)
{
	char buf[512];
	int n = 0, a, b, c, d, e;
	unsigned int caps;
	char type[16];

	if (len >= sizeof buf)
		return;
	memcpy(buf, line, len);
	buf[len] = 0;
	if (sscanf(buf, "client %d %15s %d %n", &a, type, &b, &n) == 3 && n && world.clients < WORLD_CLIENTS) {
		struct world_client *wc = &world.client[world.clients++];
		wc->client = a;
		wc->type = strcmp(type, "kernel") == 0 ? KERNEL_CLIENT : USER_CLIENT;
		wc->pid = b;
		take_name(wc->name, buf + n, len - n);
	} else if (sscanf(buf, "port %d:%d %i %n", &a, &b, &caps, &n) == 3 && n && world.ports < WORLD_PORTS) {
		struct world_port *wp = &world.port[world.ports++];
		wp->client = a;
		wp->port = b;
		wp->caps = caps;
		take_name(wp->name, buf + n, len - n);
	} else if (sscanf(buf, "subscribed %d:%d %d:%d", &a, &b, &c, &d) == 4 && world.pairs < WORLD_PAIRS) {
		world.pair[world.pairs++] = (struct world_pair){ a, b, c, d, EBUSY };
	} else if (sscanf(buf, "refuse %d:%d %d:%d %d", &a, &b, &c, &d, &e) == 5 && world.pairs < WORLD_PAIRS) {
		world.pair[world.pairs++] = (struct world_pair){ a, b, c, d, e };
	}
}

/* Reads the world afresh, with our own client and ports in it.  Returns 0 when
 * the test wrote none. */
static int world_load(void)
{
	char path[4096];
	size_t len = 0;
	ssize_t n;

	if (!dir)
		return 0;
	snprintf(path, sizeof path, "%s/world", dir);
	int fd = REAL(open, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	while (len < sizeof world.text - 1 && (n = REAL(read, fd, world.text + len, sizeof world.text - 1 - len)) > 0)
		len += n;
	REAL(close, fd);
	world.text[len] = 0;
	world.clients = world.ports = world.pairs = 0;
	for (const char *line = world.text; *line;) {
		size_t l = strcspn(line, "\n");
		world_line(line, l);
		line += l + (line[l] == '\n');
	}
	struct world_client *own = &world.client[world.clients++];
	own->client = client;
	own->type = USER_CLIENT;
	own->pid = getpid();
	memcpy(own->name, client_name, sizeof own->name);
	for (int i = 0; i < port_count && i < OWN_PORTS; i++) {
		struct world_port *wp = &world.port[world.ports++];
		wp->client = client;
		wp->port = own_ports[i].port;
		wp->caps = own_ports[i].caps;
		memcpy(wp->name, own_ports[i].name, sizeof wp->name);
	}
	return 1;
}

static struct world_client *world_client(int number)
{
	for (int i = 0; i < world.clients; i++)
		if (world.client[i].client == number)
			return &world.client[i];
	return NULL;
}

static struct world_port *world_port(int number, int port)
{
	for (int i = 0; i < world.ports; i++)
		if (world.port[i].client == number && world.port[i].port == port)
			return &world.port[i];
	return NULL;
}

/* The text of /proc/KEY/cgroup: the world's "cgroup KEY ..." lines, in order.
 * Returns -1 when it has none: the process is gone. */
static ssize_t world_cgroup(const char *key, char *text, size_t size)
{
	size_t len = 0, klen = strlen(key);
	int found = 0;

	for (const char *line = world.text; *line;) {
		size_t l = strcspn(line, "\n");
		if (l > 7 + klen + 1 && strncmp(line, "cgroup ", 7) == 0 && strncmp(line + 7, key, klen) == 0 &&
		    line[7 + klen] == ' ') {
			size_t rest = l - (7 + klen + 1);
			found = 1;
			if (len + rest + 1 < size) {
				memcpy(text + len, line + 7 + klen + 1, rest);
				len += rest;
				text[len++] = '\n';
			}
		}
		line += l + (line[l] == '\n');
	}
	return found ? (ssize_t)len : -1;
}

/* The errno that opening /proc/PID/cgroup fails with when the world hides
 * that process ("hidden PID ERRNO", as /proc mounted with hidepid= does), or 0. */
static int world_hidden(int pid)
{
	int p, e;

	for (const char *line = world.text; *line;) {
		if (sscanf(line, "hidden %d %d", &p, &e) == 2 && p == pid)
			return e;
		line += strcspn(line, "\n");
		line += *line == '\n';
	}
	return 0;
}

/* /proc/PID/cgroup and /proc/self/cgroup, when there is a world: a memfd with the
 * world's text, the hidden process's errno, or ENOENT for a pid it does not
 * know.  Returns 1 when taken. */
static int take_cgroup(const char *path, int flags, int *fd)
{
	const char *key_at = path + strlen("/proc/"), *end = strchr(key_at, '/');
	char key[16], text[8192];

	if (!end || end == key_at || end - key_at >= (int)sizeof key || strcmp(end, "/cgroup") != 0)
		return 0;
	memcpy(key, key_at, end - key_at);
	key[end - key_at] = 0;
	if (strcmp(key, "self") != 0 && strspn(key, "0123456789") != strlen(key))
		return 0;
	if (!world_load())
		return 0;
	if (atoi(key) == getpid())
		strcpy(key, "self");
	int hidden = world_hidden(atoi(key));
	if (hidden) {
		errno = hidden;
		*fd = -1;
		return 1;
	}
	ssize_t len = world_cgroup(key, text, sizeof text);
	if (len < 0) {
		errno = ENOENT;
		*fd = -1;
		return 1;
	}
	*fd = memfd_create("cgroup", flags & O_CLOEXEC ? MFD_CLOEXEC : 0);
	if (*fd >= 0 && (REAL(write, *fd, text, len) != len || lseek(*fd, 0, SEEK_SET) != 0)) {
		int err = errno;
		REAL(close, *fd);
		errno = err;
		*fd = -1;
	}
	return 1;
}

/* A SOCK_SEQPACKET socket connected to the one at path.  The path may be too long
 * for sun_path, so it is reached through an O_PATH fd: missing socket ENOENT,
 * nobody listening ENODEV, not writable EACCES. */
static int connect_socket(const char *path, int flags)
{
	int err = 0, fd = -1;
	int pfd = REAL(open, path, O_PATH | O_CLOEXEC);
	if (pfd < 0)
		return -1;
	fd = socket(AF_UNIX, SOCK_SEQPACKET | (flags & O_CLOEXEC ? SOCK_CLOEXEC : 0) | (flags & O_NONBLOCK ? SOCK_NONBLOCK : 0), 0);
	if (fd < 0) {
		err = errno;
	} else {
		struct sockaddr_un sa = { .sun_family = AF_UNIX };
		snprintf(sa.sun_path, sizeof sa.sun_path, "/proc/self/fd/%d", pfd);
		if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
			err = errno == ECONNREFUSED ? ENODEV : errno;
			REAL(close, fd);
			fd = -1;
		}
	}
	REAL(close, pfd);
	errno = err;
	return fd;
}

static int open_seq(int flags)
{
	log_init();
	hdr->seq_opens++;
	if (seq_errno) {
		log_rec(REC_SEQ_OPEN, seq_errno, &flags, sizeof flags);
		errno = seq_errno;
		return -1;
	}
	/* The announcements' socket, when the test listens on one. */
	char path[4096];
	snprintf(path, sizeof path, "%s/seq", dir);
	int fd = connect_socket(path, flags);
	if (fd >= 0) {
		log_rec(REC_SEQ_OPEN, 0, &flags, sizeof flags);
		fd = keep_fd(fd, FD_SEQ);
		if (fd >= 0)
			fd_feed[fd] = 1;
		return fd;
	}
	if (errno != ENOENT) {
		int err = errno;
		log_rec(REC_SEQ_OPEN, err, &flags, sizeof flags);
		errno = err;
		return -1;
	}
	/* A real fd, so that write(2) still happens once per write for strace to count. */
	fd = REAL(open, "/dev/null", O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0)
		return -1;
	log_rec(REC_SEQ_OPEN, 0, &flags, sizeof flags);
	return keep_fd(fd, FD_SEQ);
}

static int open_ctl(int index, int flags)
{
	char path[4096];
	int err = 0;

	log_init();
	hdr->ctl_opens[index]++;
	snprintf(path, sizeof path, "%s/%s", dir, strrchr(kits[index].link, '/') + 1);
	int fd = connect_socket(path, flags);
	if (fd < 0)
		err = errno;
	log_rec(REC_CTL_OPEN, index, &err, sizeof err);
	if (fd < 0) {
		errno = err;
		return -1;
	}
	return keep_fd(fd, FD_CTL0 + index);
}

/* Returns 1 when the path is one we stand in for, with the fd or -1 in *fd. */
static int take_open(const char *path, int flags, int *fd)
{
	if (!dir || !path || path[0] != '/')
		return 0;
	if (strncmp(path, "/proc/", 6) == 0)
		return take_cgroup(path, flags, fd);
	if (strcmp(path, seq_path) == 0) {
		*fd = open_seq(flags);
		return 1;
	}
	for (int i = 0; i < KIT_COUNT; i++) {
		if (strcmp(path, kits[i].link) == 0) {
			*fd = open_ctl(i, flags);
			return 1;
		}
	}
	return 0;
}

/* The mode that follows flags in a variadic open, when the flags say there is one. */
#define MODE ({                              \
	mode_t mode_ = 0;                    \
	if (flags & (O_CREAT | O_TMPFILE)) { \
		va_list ap;                  \
		va_start(ap, flags);         \
		mode_ = va_arg(ap, mode_t);  \
		va_end(ap);                  \
	}                                    \
	mode_;                               \
})

/* One wrapper for each entry point of the open family: it takes the stood-in paths
 * and hands anything else on to the same entry point in libc, with the caller's
 * arguments.  The _2 ones are what -D_FORTIFY_SOURCE makes of an open whose flags
 * are not known at compile time and that passes no mode. */
#define WRAP_OPEN(name, params, args)            \
	static int(*real_##name) params;         \
	int name params                          \
	{                                        \
		int fd;                          \
		if (take_open(path, flags, &fd)) \
			return fd;               \
		return REAL_FN(name) args;       \
	}

WRAP_OPEN(open, (const char *path, int flags, ...), (path, flags, MODE))
WRAP_OPEN(open64, (const char *path, int flags, ...), (path, flags, MODE))
WRAP_OPEN(openat, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, MODE))
WRAP_OPEN(openat64, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, MODE))
WRAP_OPEN(__open_2, (const char *path, int flags), (path, flags))
WRAP_OPEN(__open64_2, (const char *path, int flags), (path, flags))
WRAP_OPEN(__openat_2, (int dirfd, const char *path, int flags), (dirfd, path, flags))
WRAP_OPEN(__openat64_2, (int dirfd, const char *path, int flags), (dirfd, path, flags))

static ssize_t ctl_read(int fd, void *buf, size_t count)
{
	char tmp[sizeof eintr_packet];
	ssize_t n;

	hdr->ctl_reads++;
	if (fd_gone[fd]) {
		errno = ENODEV;
		return -1;
	}
	/* A short buffer would cut the EINTR packet down, so it is read whole first. */
	if (count >= sizeof tmp) {
		n = REAL(read, fd, buf, count);
		if (n == sizeof tmp && memcmp(buf, eintr_packet, sizeof tmp) == 0)
			goto eintr;
	} else {
		n = REAL(read, fd, tmp, sizeof tmp);
		if (n == sizeof tmp && memcmp(tmp, eintr_packet, sizeof tmp) == 0)
			goto eintr;
		if (n > (ssize_t)count)
			n = count;
		if (n > 0)
			memcpy(buf, tmp, n);
	}
	/* The test hung up: from now on, reads fail like a removed joystick's. */
	if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
		fd_gone[fd] = 1;
		log_rec(REC_CTL_GONE, fd_kind[fd] - FD_CTL0, NULL, 0);
		errno = ENODEV;
		return -1;
	}
	return n;
eintr:
	errno = EINTR;
	return -1;
}

/* The announcements the test sends, a packet a read, as the kernel hands out
 * whole events; the errno packet makes the read fail instead. */
static ssize_t seq_read(int fd, void *buf, size_t count)
{
	char packet[sizeof errno_packet + sizeof(int)];

	log_rec(REC_SEQ_READ, count, NULL, 0);
	if (count < sizeof(struct snd_seq_event)) {
		errno = EINVAL;
		return -1;
	}
	ssize_t n = REAL(read, fd, buf, count);
	if (n == sizeof packet && memcmp(buf, errno_packet, sizeof errno_packet) == 0) {
		memcpy(packet, buf, sizeof packet);
		memcpy(&errno, packet + sizeof errno_packet, sizeof(int));
		return -1;
	}
	return n;
}

ssize_t read(int fd, void *buf, size_t count)
{
	if (ours(fd) == FD_SEQ && fd_feed[fd])
		return seq_read(fd, buf, count);
	if (ours(fd) >= FD_CTL0)
		return ctl_read(fd, buf, count);
	return REAL(read, fd, buf, count);
}

/* What -D_FORTIFY_SOURCE makes of a read whose count may not fit the buffer.  One
 * that does not fit is libc's to abort, as it would without us. */
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
	if (ours(fd) == FD_SEQ && fd_feed[fd] && count <= buflen)
		return seq_read(fd, buf, count);
	if (ours(fd) >= FD_CTL0 && count <= buflen)
		return ctl_read(fd, buf, count);
	return REAL(__read_chk, fd, buf, count, buflen);
}

static ssize_t seq_write(int fd, const void *buf, size_t count)
{
	uint32_t refuse = __atomic_load_n(&hdr->refuse_writes, __ATOMIC_ACQUIRE);
	if (refuse) {
		int err = hdr->refuse_errno ? hdr->refuse_errno : EIO;
		__atomic_store_n(&hdr->refuse_writes, refuse - 1, __ATOMIC_RELEASE);
		hdr->refused++;
		log_rec(REC_WRITE_REFUSED, err, buf, count);
		errno = err;
		return -1;
	}
	/* The announcements' socket is no place for them. */
	ssize_t n = fd_feed[fd] ? (ssize_t)count : REAL(write, fd, buf, count);
	if (n < 0)
		return n;
	hdr->writes++;
	hdr->write_bytes += count;
	if (hdr->log_data)
		log_rec(REC_WRITE, count, buf, count);
	else
		log_rec(REC_WRITE, count, NULL, 0);
	return n;
}

ssize_t write(int fd, const void *buf, size_t count)
{
	if (ours(fd) == FD_SEQ)
		return seq_write(fd, buf, count);
	return REAL(write, fd, buf, count);
}

int close(int fd)
{
	int kind = ours(fd);
	if (kind == FD_SEQ)
		log_rec(REC_SEQ_CLOSE, 0, NULL, 0);
	else if (kind >= FD_CTL0)
		log_rec(REC_CTL_CLOSE, kind - FD_CTL0, NULL, 0);
	if (kind)
		fd_kind[fd] = fd_feed[fd] = FD_NONE;
	return REAL(close, fd);
}

static void fill_client_info(struct snd_seq_client_info *ci, const struct world_client *wc)
{
	memset(ci, 0, sizeof *ci);
	ci->client = wc->client;
	ci->type = wc->type;
	memcpy(ci->name, wc->name, sizeof ci->name);
	for (int i = 0; i < world.ports; i++)
		ci->num_ports += world.port[i].client == wc->client;
	ci->card = -1;
	ci->pid = wc->type == USER_CLIENT ? wc->pid : -1;
}

static void fill_port_info(struct snd_seq_port_info *pi, const struct world_port *wp)
{
	memset(pi, 0, sizeof *pi);
	pi->addr.client = wp->client;
	pi->addr.port = wp->port;
	memcpy(pi->name, wp->name, sizeof pi->name);
	pi->capability = wp->caps;
	pi->type = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC;
	pi->midi_channels = 16;
}

/* As the kernel checks a subscription: both ports there (EINVAL), the other
 * client's port open to it (EPERM), not connected already (EBUSY). */
static int subscribe_answer(const struct snd_seq_port_subscribe *sub)
{
	const struct snd_seq_addr *s = &sub->sender, *d = &sub->dest;
	for (int i = 0; i < world.pairs; i++) {
		const struct world_pair *p = &world.pair[i];
		if (p->err != EBUSY && p->sender_client == s->client && p->sender_port == s->port &&
		    p->dest_client == d->client && p->dest_port == d->port)
			return p->err;
	}
	const struct world_port *sp = world_port(s->client, s->port), *dp = world_port(d->client, d->port);
	if (!sp || !dp)
		return EINVAL;
	const unsigned int rd = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
	const unsigned int wr = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
	if (s->client != client && d->client != client &&
	    ((sp->caps | dp->caps) & SNDRV_SEQ_PORT_CAP_NO_EXPORT))
		return EPERM;
	if ((s->client != client && (sp->caps & rd) != rd) || (d->client != client && (dp->caps & wr) != wr))
		return EPERM;
	for (int i = 0; i < world.pairs; i++) {
		const struct world_pair *p = &world.pair[i];
		if (p->err == EBUSY && p->sender_client == s->client && p->sender_port == s->port &&
		    p->dest_client == d->client && p->dest_port == d->port)
			return EBUSY;
	}
	return 0;
}

/* The world's next client after ci's, as the kernel answers: 0 or ENOENT. */
static int query_next_client(struct snd_seq_client_info *ci)
{
	const struct world_client *next = NULL;
	int from = ci->client < 0 ? 0 : ci->client + 1;

	for (int i = 0; i < world.clients; i++)
		if (world.client[i].client >= from && (!next || world.client[i].client < next->client))
			next = &world.client[i];
	if (!next)
		return ENOENT;
	fill_client_info(ci, next);
	return 0;
}

/* The next port of pi's client after pi's: 0, ENOENT, or ENXIO for no client. */
static int query_next_port(struct snd_seq_port_info *pi)
{
	const struct world_port *next = NULL;
	/* The port is a byte: after -1 (255) comes 0, as in the kernel. */
	int from = (unsigned char)(pi->addr.port + 1);

	if (!world_client(pi->addr.client))
		return ENXIO;
	for (int i = 0; i < world.ports; i++) {
		const struct world_port *wp = &world.port[i];
		if (wp->client == pi->addr.client && wp->port >= from && (!next || wp->port < next->port))
			next = wp;
	}
	if (!next)
		return ENOENT;
	fill_port_info(pi, next);
	return 0;
}

static int seq_ioctl(unsigned long request, void *arg)
{
	struct snd_seq_client_info *ci = arg;
	struct snd_seq_port_info *pi = arg;
	int err = 0;

	switch (request) {
	case SNDRV_SEQ_IOCTL_PVERSION:
		/* What a 6.1 kernel answers. */
		*(int *)arg = SNDRV_PROTOCOL_VERSION(1, 0, 2);
		break;
	case SNDRV_SEQ_IOCTL_CLIENT_ID:
		*(int *)arg = client;
		break;
	case SNDRV_SEQ_IOCTL_RUNNING_MODE: {
		/* alsa-lib tells the kernel its word size and byte order; ours match. */
		struct snd_seq_running_info *ri = arg;
		if (ri->client != client)
			err = ENOENT;
		else if (ri->big_endian || ri->cpu_mode > sizeof(long))
			err = EINVAL;
		break;
	}
	case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:
		if (ci->client != client) {
			const struct world_client *wc = world_load() ? world_client(ci->client) : NULL;
			if (wc)
				fill_client_info(ci, wc);
			else
				err = ENOENT;
			break;
		}
		memset(ci, 0, sizeof *ci);
		ci->client = client;
		ci->type = USER_CLIENT;
		memcpy(ci->name, client_name, sizeof ci->name);
		ci->num_ports = port_count;
		ci->card = -1;
		ci->pid = getpid();
		break;
	case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:
		if (ci->client != client) {
			err = EPERM;
			break;
		}
		if (name_errno) {
			err = name_errno;
			break;
		}
		memcpy(client_name, ci->name, sizeof client_name);
		client_name[sizeof client_name - 1] = 0;
		log_rec(REC_CLIENT_NAME, client, client_name, strlen(client_name));
		break;
	case SNDRV_SEQ_IOCTL_CREATE_PORT: {
		struct {
			uint32_t client, port, capability, type, flags;
			char name[64];
		} rec;
		if (port_errno)
			err = port_errno;
		else if (pi->addr.client != client)
			err = EPERM;
		else {
			if (!(pi->flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT))
				pi->addr.port = next_port++;
			if (port_count < OWN_PORTS) {
				struct own_port *op = &own_ports[port_count];
				op->port = pi->addr.port;
				op->caps = pi->capability;
				memcpy(op->name, pi->name, sizeof op->name);
				op->name[sizeof op->name - 1] = 0;
			}
			port_count++;
		}
		rec.client = pi->addr.client;
		rec.port = err ? UINT32_MAX : pi->addr.port;
		rec.capability = pi->capability;
		rec.type = pi->type;
		rec.flags = pi->flags;
		memcpy(rec.name, pi->name, sizeof rec.name);
		rec.name[sizeof rec.name - 1] = 0;
		log_rec(REC_PORT, err, &rec, sizeof rec);
		break;
	}
	/* The rest are answered from the world, when there is one. */
	case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT:
		err = world_load() ? query_next_client(ci) : ENOTTY;
		break;
	case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:
		err = world_load() ? query_next_port(pi) : ENOTTY;
		break;
	case SNDRV_SEQ_IOCTL_GET_PORT_INFO: {
		if (!world_load()) {
			err = ENOTTY;
			break;
		}
		const struct world_port *wp = world_port(pi->addr.client, pi->addr.port);
		if (wp)
			fill_port_info(pi, wp);
		else
			err = world_client(pi->addr.client) ? ENOENT : ENXIO;
		break;
	}
	case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT: {
		const struct snd_seq_port_subscribe *sub = arg;
		uint32_t rec[4] = { sub->sender.client, sub->sender.port, sub->dest.client, sub->dest.port };
		if (!world_load()) {
			err = ENOTTY;
			break;
		}
		err = subscribe_answer(sub);
		log_rec(REC_SUBSCRIBE, err, rec, sizeof rec);
		break;
	}
	default:
		err = ENOTTY;
	}
	log_rec(REC_SEQ_IOCTL, (uint32_t)request, &err, sizeof err);
	if (err) {
		errno = err;
		return -1;
	}
	return 0;
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (ours(fd) == FD_SEQ)
		return seq_ioctl(request, arg);
	return REAL(ioctl, fd, request, arg);
}

/* A hidden process of the world is there, and another user's: no signal for
 * it, not even the 0 that asks whether it is there.  Other pids go to libc. */
int kill(pid_t pid, int sig)
{
	static int (*real_kill)(pid_t, int);
	if (pid > 0 && world_load() && world_hidden(pid)) {
		errno = EPERM;
		return -1;
	}
	return REAL(kill, pid, sig);
}

/* Lets a test see what the program left open when it exited on its own. */
__attribute__((destructor)) static void standin_exit(void)
{
	uint32_t open_fds[2] = { 0, 0 };
	if (!hdr)
		return;
	for (int fd = 0; fd < MAX_FDS; fd++) {
		if (fd_kind[fd] == FD_SEQ)
			open_fds[0]++;
		else if (fd_kind[fd] >= FD_CTL0)
			open_fds[1]++;
	}
	log_rec(REC_EXIT, 0, open_fds, sizeof open_fds);
}
