# SPDX-License-Identifier: MIT
"""The drum kits as the bridge must see them, written down once for every test and
benchmark: the kits (from tables/kits.tsv, which the C helpers and the guests read
too), which pad plays which note, and what the bridge says.  Taken from the README
and the man page; never read out of src/ or cmake/."""
import os
from collections import namedtuple

class Kit(namedtuple("Kit", "key name vendor_id product_id manufacturer product serial link")):
    """One line of kits.tsv; serial is None for a kit whose device has none."""
    __slots__ = ()

    @property
    def usb_strings(self):
        """Manufacturer, product and, if any, serial: what udev names the link from."""
        return (self.manufacturer, self.product) + ((self.serial,) if self.serial else ())


def read_kits(path=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tables", "kits.tsv")):
    """The kits of kits.tsv, in the order the bridge tries their links."""
    kits = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = [None if field == "-" else field for field in line.split("\t")]
            if len(fields) != len(Kit._fields):
                raise ValueError("%s:%d: want %d fields separated by tabs" % (path, number, len(Kit._fields)))
            kits.append(Kit(*fields))
    return tuple(kits)


KITS = read_kits()
# The kits' joystick links, in the order the bridge tries them.
DEVICE_PATHS = tuple(kit.link for kit in KITS)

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
    "no_name": "Failed to set client name",
    "no_port": "Failed to create port",
    "no_controller": "No drum controller found",
    "cannot_open": "Cannot open {path}: {reason}",
    "disconnected": "Drum controller disconnected",
    "reconnected": "Drum controller reconnected",
    "unreleased": "Could not release notes {notes}: a subscriber stopped reading",
}


def says(*keys, **fields):
    """The lines the bridge prints for these messages, in order, fields filled in."""
    return "".join(MESSAGES[key].format(**dict(fields, name=NAME)) + "\n" for key in keys)
