# SPDX-License-Identifier: MIT
"""Which controller is opened, and how start-up fails."""
import errno
import os
import shutil

import pytest

from drums import SETUP, on, press, shapes, handled
from kit import BLUE, DEVICE_PATHS, says

ANNOUNCE = says("opened", client=128, port=0)
KITS = len(DEVICE_PATHS)


def plug(rig, links):
    """links: per path, None (absent), "up" (a controller) or "dead" (a link that cannot be opened)."""
    for ctl, link in zip(rig.ctl, links):
        if link:
            ctl.plug(listen=link == "up")


def choices():
    """All up, the first wins; else each link is taken once those before it are all
    absent, or all there but dead, and the ones after it are not tried."""
    yield ("up",) * KITS, 0, [(0, 0)]
    for opened in range(1, KITS):
        for before, err in ((None, errno.ENOENT), ("dead", errno.ENODEV)):
            links = (before,) * opened + ("up",) * (KITS - opened)
            yield links, opened, [(i, err) for i in range(opened)] + [(opened, 0)]


@pytest.mark.parametrize("links,opened,attempts", list(choices()))
def test_controller_choice(rig, links, opened, attempts):
    plug(rig, links)
    bridge = rig.start()
    assert rig.ctl[opened].accept(), bridge.stderr
    rig.ctl[opened].send(press(BLUE))
    log = handled(bridge, 1)
    assert log.ctl_open_results == attempts
    assert shapes(log.events) == SETUP + [on(BLUE)]
    assert bridge.stderr == ""


def dead_ends():
    """No link at all; one link there but dead, which the message names; all dead, the first named."""
    yield (None,) * KITS, says("no_controller")
    for dead in range(KITS):
        links = tuple("dead" if i == dead else None for i in range(KITS))
        yield links, says("cannot_open", path=DEVICE_PATHS[dead], reason="No such device")
    yield ("dead",) * KITS, says("cannot_open", path=DEVICE_PATHS[0], reason="No such device")


@pytest.mark.parametrize("links,message", list(dead_ends()))
def test_no_controller(rig, links, message):
    plug(rig, links)
    bridge = rig.start()
    assert bridge.wait_exit() == 1
    assert bridge.stderr == message
    assert bridge.stdout == ANNOUNCE
    log = bridge.log()
    assert [i for i, err in log.ctl_open_results] == list(range(KITS))
    assert log.seq_closes == 1 and log.left_open == (0, 0)
    assert log.writes == []


def test_link_without_access(rig):
    # Root may open anything, so the bridge runs as nobody; a user that is not root is
    # already kept out by the missing write bit.
    user = None
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("setpriv is needed to drop root")
        user = 65534
    for ctl in rig.ctl:
        ctl.plug(mode=0o555)
    bridge = rig.start(user=user)
    assert bridge.wait_exit() == 1
    assert bridge.stderr == says("cannot_open", path=DEVICE_PATHS[0], reason="Permission denied")
    log = bridge.log()
    assert log.ctl_open_results == [(i, errno.EACCES) for i in range(KITS)]
    assert log.seq_closes == 1 and log.left_open == (0, 0)


@pytest.mark.parametrize("env,message,seq_closes", [
    ({"QD_STANDIN_SEQ_ERRNO": errno.ENOENT}, says("no_sequencer"), 0),
    # Left with the kernel's interim name, nobody could connect to us by name.
    ({"QD_STANDIN_NAME_ERRNO": errno.EBUSY}, says("no_name"), 1),
    ({"QD_STANDIN_PORT_ERRNO": errno.EPERM}, says("no_port"), 1),
    ({"QD_STANDIN_PORT_ERRNO": errno.ENOMEM}, says("no_port"), 1),
])
def test_sequencer_refused(rig, env, message, seq_closes):
    rig.ctl[0].plug()
    bridge = rig.start(env=env)
    assert bridge.wait_exit() == 1
    assert (bridge.stdout, bridge.stderr) == ("", message)
    log = bridge.log()
    assert log.seq_closes == seq_closes and log.left_open == (0, 0)
    assert log.ctl_opens == [0] * KITS and log.writes == []
