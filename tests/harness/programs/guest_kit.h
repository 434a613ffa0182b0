/* SPDX-License-Identifier: MIT */
/* Small helpers for the programs that play a kit in the test VM: errors,
 * sleeping, a joystick made with uinput, and the bridge's announce line. */
#ifndef QD_GUEST_KIT_H
#define QD_GUEST_KIT_H

#include <stddef.h>

/* Called, when set, before die() exits: a program's own last words. */
extern void (*die_hook)(void);

/* Says "PROGRAM: WHAT: the errno text" and exits with status 1. */
void die(const char *what) __attribute__((noreturn));
void sleep_ms(long ms);

/* Sets pid's (0: this thread's) scheduling from POLICY:PRIORITY[:reset-on-fork],
 * POLICY fifo, rr or other. */
void set_sched(int pid, const char *value);
/* In a program's child, before exec, how a unit would start it: the
 * scheduling of $PROG_SCHED and RLIMIT_RTTIME of $PROG_RTTIME (SOFT:HARD, in
 * us), each where set. */
void sched_as_unit(void);

/* A USB joystick on uinput with buttons BTN_TRIGGER onwards (the joystick
 * driver numbers them 0, 1, ...) and axes ABS_X onwards.  Returns the uinput fd
 * and puts the js node, once it exists, in node. */
int uinput_kit_create(const char *name, int buttons, int axes, char *node, size_t size);
void uinput_kit_destroy(int fd);
/* One event and its SYN_REPORT, in one write. */
void uinput_kit_send(int fd, int type, int code, int value);

/* Reads a started bridge's stdout (fd) to the end of its first line and gives
 * the port it announces there, "[CLIENT:PORT]"; dies if it ends before that. */
void read_announce(int fd, int *client, int *port);

/* Points link at node, as udev's by-id link would. */
void link_node(const char *node, const char *link);

#endif
