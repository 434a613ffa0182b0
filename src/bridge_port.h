// SPDX-License-Identifier: MIT
// The bridge's port as other programs find it: what the bridge creates and
// what quorvelle-drums-connect looks for at the bridge's end.
#ifndef QUORVELLE_BRIDGE_PORT_H
#define QUORVELLE_BRIDGE_PORT_H

#include <alsa/asoundlib.h>

// Others read from it and subscribe to it for reading; it takes nothing in.
static const unsigned int bridge_port_caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;

#endif
