/* SPDX-License-Identifier: MIT */
/*
 * qd_standin: stands in for the kernel under quorvelle-drums, loaded with LD_PRELOAD.
 *
 * /dev/snd/seq becomes an fd on /dev/null whose ioctls are answered here and whose
 * writes are logged; the kits' controller links become AF_UNIX SOCK_SEQPACKET
 * sockets in $QD_STANDIN_DIR that the test feeds js_event records through.
 * Everything else goes to libc untouched.  The log is a file mapped into memory,
 * so logging costs no system calls.  See README.md for the steering and the log.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
};

enum { FD_NONE,
       FD_SEQ,
       FD_CTL0 /* + the kit's index */ };
#define MAX_FDS 4096

static unsigned char fd_kind[MAX_FDS];
static unsigned char fd_gone[MAX_FDS]; /* an unplugged controller: ENODEV for ever */

static const char seq_path[] = "/dev/snd/seq";
static const struct kit_facts kits[] = KITS;
/* A packet of exactly these bytes makes the controller read fail once with EINTR. */
static const char eintr_packet[16] = "QD-STANDIN-EINTR";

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
	/* A real fd, so that write(2) still happens once per write for strace to count. */
	int fd = REAL(open, "/dev/null", O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0)
		return -1;
	log_rec(REC_SEQ_OPEN, 0, &flags, sizeof flags);
	return keep_fd(fd, FD_SEQ);
}

/* The socket's own path may be too long for sun_path, so it is reached through an
 * O_PATH fd: missing socket ENOENT, nobody listening ENODEV, not writable EACCES. */
static int open_ctl(int index, int flags)
{
	char path[4096];
	int err = 0, fd = -1;

	log_init();
	hdr->ctl_opens[index]++;
	snprintf(path, sizeof path, "%s/%s", dir, strrchr(kits[index].link, '/') + 1);
	int pfd = REAL(open, path, O_PATH | O_CLOEXEC);
	if (pfd < 0) {
		err = errno;
	} else {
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
	}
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

ssize_t read(int fd, void *buf, size_t count)
{
	if (ours(fd) >= FD_CTL0)
		return ctl_read(fd, buf, count);
	return REAL(read, fd, buf, count);
}

/* What -D_FORTIFY_SOURCE makes of a read whose count may not fit the buffer.  One
 * that does not fit is libc's to abort, as it would without us. */
ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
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
	ssize_t n = REAL(write, fd, buf, count);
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
		fd_kind[fd] = FD_NONE;
	return REAL(close, fd);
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
