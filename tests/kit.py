# SPDX-License-Identifier: MIT
"""The drum kits as the bridge must see them, written down once for every test and
benchmark: where udev puts the kits' links, which pad plays which note, and what the
bridge says.  Taken from the README and the man page; never read out of src/."""
from collections import namedtuple

# The kits' joystick links, in the order the bridge tries them.
DEVICE_PATHS = (
    "/dev/input/by-id/usb-Licensed_by_Nintendo_of_America_Harmonix_Drum_Controller_for_Nintendo_Wii-joystick",
    "/dev/input/by-id/usb-Mad_Catz__Inc._Mad_Catz_Portable_Drum_Kit_0B99765A-joystick",
)

Pad = namedtuple("Pad", "colour button note")
PADS = (
    Pad("blue", 0, 46),
    Pad("green", 1, 49),
    Pad("red", 2, 40),
    Pad("yellow", 3, 45),
    Pad("orange", 4, 36),
)
BLUE, GREEN, RED, YELLOW, ORANGE = PADS
PAD_BY_BUTTON = {pad.button: pad for pad in PADS}

CHANNEL = 0        # MIDI channel 1
VELOCITY = 127     # of every note-on; note-offs have 0

NAME = "Quorvelle Drums"  # the sequencer client's and its port's

# What the bridge prints: the first line on stdout, the others on stderr.  The
# fields are named as the man page names them.
MESSAGES = {
    "opened": 'Opened "{name}" [{client}:{port}]',
    "no_sequencer": "Failed to open sequencer",
    "no_port": "Failed to create port",
    "no_controller": "No drum controller found",
    "cannot_open": "Cannot open {path}: {reason}",
    "disconnected": "Drum controller disconnected",
    "reconnected": "Drum controller reconnected",
}


def says(*keys, **fields):
    """The lines the bridge prints for these messages, in order, fields filled in."""
    return "".join(MESSAGES[key].format(**dict(fields, name=NAME)) + "\n" for key in keys)
