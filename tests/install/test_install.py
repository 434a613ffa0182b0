# SPDX-License-Identifier: MIT
# Installing the bridge: the trees that cmake --install and the .deb lay out,
# and whether man, systemd, udev and lintian accept what is in them.
import itertools
import json
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

top = Path(__file__).resolve().parents[2]
here = Path(__file__).resolve().parent
from kit import DEVICE_PATHS, KITS, MESSAGES, NAME, PADS
from release import releases_from_here

# Where every installed file belongs, relative to the prefix.
installed_files = {
    "bin/quorvelle-drums": 0o755,
    "share/man/man1/quorvelle-drums.1.gz": 0o644,
    "lib/systemd/user/quorvelle-drums.service": 0o644,
    "lib/systemd/user/quorvelle-drums-plug.service": 0o644,
    "lib/systemd/system/quorvelle-drums-headless.service": 0o644,
    "libexec/quorvelle-drums/quorvelle-drums-connect": 0o755,
    "share/quorvelle-drums/drum-kit.fluidsynth": 0o644,
    "lib/systemd/user/quorvelle-drums-synth.service": 0o644,
    "lib/systemd/user/quorvelle-drums-synth.socket": 0o644,
    "lib/systemd/user/quorvelle-drums-connect.service": 0o644,
    "lib/systemd/user/fluidsynth.service.d/quorvelle-drums-headless.conf": 0o644,
    "lib/systemd/system/quorvelle-drums-synth-headless.service": 0o644,
    "lib/systemd/system/quorvelle-drums-synth-headless.socket": 0o644,
    "lib/systemd/system/quorvelle-drums-connect-headless.service": 0o644,
    "lib/udev/rules.d/70-quorvelle-drums.rules": 0o644,
    "share/doc/quorvelle-drums/copyright": 0o644,
    "share/doc/quorvelle-drums/changelog.gz": 0o644,
    "share/lintian/overrides/quorvelle-drums": 0o644,
}
unit = "lib/systemd/user/quorvelle-drums.service"
plug_unit = "lib/systemd/user/quorvelle-drums-plug.service"
headless_unit = "lib/systemd/system/quorvelle-drums-headless.service"
rules = "lib/udev/rules.d/70-quorvelle-drums.rules"
# The drum synth companion of each scope: (scope, its bridge, its synth, its
# synth's command pipe, the connector) as unit files.
companions = [
    ("--user", unit, "lib/systemd/user/quorvelle-drums-synth.service",
     "lib/systemd/user/quorvelle-drums-synth.socket", "lib/systemd/user/quorvelle-drums-connect.service"),
    ("--system", headless_unit, "lib/systemd/system/quorvelle-drums-synth-headless.service",
     "lib/systemd/system/quorvelle-drums-synth-headless.socket",
     "lib/systemd/system/quorvelle-drums-connect-headless.service"),
]


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def check(*args, **kw):
    r = run(*args, **kw)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r


def files_under(root):
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


def packaged_copy(where):
    """This tree's files copied to where, and packaged there by scripts/package:
    (its build folder, the .deb)."""
    # Everything but builds and caches: a source tree, with or without git.
    def skipped(folder, names):
        return [n for n in names if n in (".git", "__pycache__", ".pytest_cache")
                or (Path(folder) == top and n.startswith("build"))]
    shutil.copytree(top, where, symlinks=True, ignore=skipped)
    build = where / "build"
    r = check(where / "scripts/package", env={**os.environ, "QD_BUILD_DIR": str(build)})
    return build, Path(r.stdout.strip())


@pytest.fixture(scope="session")
def packaged(tmp_path_factory):
    return packaged_copy(tmp_path_factory.mktemp("one") / "quorvelle-drums")


@pytest.fixture(scope="session")
def build(packaged):
    # The package's build, test stand-ins and all: none of them may be installed.
    return packaged[0]


@pytest.fixture(scope="session")
def usr_tree(build, tmp_path_factory):
    """A DESTDIR install for /usr: returns (where the files are, what the system sees)."""
    destdir = tmp_path_factory.mktemp("destdir")
    check("cmake", "--install", build, "--prefix", "/usr", env={**os.environ, "DESTDIR": str(destdir)})
    return destdir / "usr", Path("/usr")


@pytest.fixture(scope="session")
def prefix_tree(build, tmp_path_factory):
    """A plain install into a prefix of its own, like /usr/local, without DESTDIR."""
    prefix = tmp_path_factory.mktemp("prefix") / "local"
    check("cmake", "--install", build, "--prefix", prefix)
    return prefix, prefix


@pytest.fixture(scope="session")
def deb(packaged):
    return packaged[1]


# The packages built here: this machine's own, and from any other machine one for
# arm64 too, cross-built the way the README says.
host_arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                           check=True).stdout.strip()
cross_arches = [] if host_arch == "arm64" else ["arm64"]


@pytest.fixture(scope="session")
def cross_deb(tmp_path_factory):
    """scripts/package arm64, into a scratch build folder."""
    build_dir = tmp_path_factory.mktemp("cross") / "build"
    r = check(top / "scripts/package", "arm64", env={**os.environ, "QD_BUILD_DIR": str(build_dir)})
    return Path(r.stdout.strip())


@pytest.fixture(scope="session", params=[host_arch] + cross_arches)
def any_deb(request):
    """(architecture, package), for each package built here."""
    arch = request.param
    return arch, request.getfixturevalue("deb" if arch == host_arch else "cross_deb")


@pytest.fixture(scope="session")
def shim(build):
    return build / "tests/install/sysfs_shim.so"


@pytest.mark.parametrize("tree", ["usr_tree", "prefix_tree"])
def test_install_puts_every_file_where_it_belongs(tree, request):
    root, seen_as = request.getfixturevalue(tree)
    assert files_under(root) == set(installed_files)
    for name, mode in installed_files.items():
        assert (root / name).stat().st_mode & 0o7777 == mode, name
    # The units start the binary where this install put it, once a kit's link is there.
    for u in (unit, headless_unit):
        text = (root / u).read_text()
        assert re.findall(r"^ExecStart=(.*)$", text, re.M) == [f"{seen_as}/bin/quorvelle-drums"]
        assert re.findall(r"^ConditionPathExists=\|(.*)$", text, re.M) == list(DEVICE_PATHS)
        assert "@qd_" not in text


@pytest.mark.skipif(os.path.exists("/dev/snd/seq"), reason="this machine has a sequencer")
def test_installed_binary_runs_and_says_why_it_cannot_start(usr_tree):
    root, _ = usr_tree
    r = run(root / "bin/quorvelle-drums")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "Failed to open sequencer\n")


@pytest.fixture(scope="session")
def man_text(usr_tree):
    """The installed man page rendered the way lintian does it, with every warning on."""
    root, _ = usr_tree
    env = {**os.environ, "LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80"}
    r = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", root / "share/man/man1/quorvelle-drums.1.gz", env=env)
    assert (r.returncode, r.stderr) == (0, "")
    r = run("man", "-l", root / "share/man/man1/quorvelle-drums.1.gz", env={**os.environ, "MANWIDTH": "80"})
    assert r.returncode == 0
    return r.stdout


def groff_warnings(page):
    r = run("groff", "-t", "-ww", "-man", "-Tutf8", "-z", page)
    return r.returncode, r.stderr


def test_man_page_renders_without_warnings(man_text, build, tmp_path):
    # The page as CMake made it, with the kits put in.
    page = build / "quorvelle-drums.1"
    assert groff_warnings(page) == (0, "")
    # The same check on a page with a typo in it does complain.
    broken = tmp_path / "broken.1"
    broken.write_text(page.read_text().replace(".SH FILES", ".SH FILES\n\\qoops"))
    assert "warning" in groff_warnings(broken)[1]


def test_man_page_tells_what_the_program_does(man_text):
    headings = re.findall(r"^([A-Z][A-Z ]+)$", man_text, re.M)
    assert headings == ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS", "FILES", "EXAMPLES", "SEE ALSO"]
    # The table has the pad map, by joystick button.
    for pad in PADS:
        assert re.search(rf"^\s+{pad.colour}\s+{pad.button}\s+{pad.note}\b", man_text, re.M), pad
    # The controllers by name, each with its link, which the page breaks to fit.
    joined = re.sub(r"\n\s+", "", man_text)
    for kit in KITS:
        assert re.search(rf"^\s+\d+\.\s+{re.escape(kit.name)}:\n", man_text, re.M), kit.name
        assert kit.link in joined
    # Every message a line of its own, its fields named as the page names them.
    diagnostics = man_text.split("\nDIAGNOSTICS\n")[1].split("\nFILES\n")[0]
    for key, message in MESSAGES.items():
        line = message.format(name=NAME, client=128, port=0, path="path", reason="reason", notes="note ...")
        assert re.search(rf"^\s+{re.escape(line)}$", diagnostics, re.M), key
    assert "aconnect" in man_text.split("EXAMPLES")[1]


# The complaint about a value verify cannot parse is worded differently from
# one systemd to the next: what holds is that it points at the line and names the value.
NAMES_THE_VALUE = "names the value"


def complaints_about(output, path, text, setting):
    """verify's lines that point at SETTING's line in PATH and name its value."""
    line = text[:text.index(setting)].count("\n") + 1
    value = setting.split("=", 1)[1]
    return [c for c in output.splitlines() if c.startswith(f"{path}:{line}:") and value in c]


def verify_unit(path, man_dir, scope):
    env = {**os.environ, "MANPATH": str(man_dir), "XDG_RUNTIME_DIR": str(path.parent)}
    r = run("systemd-analyze", scope, "verify", path, env=env)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("installed, scope", [(unit, "--user"), (headless_unit, "--system")])
@pytest.mark.parametrize("change, complaint", [
    (None, None),
    (("Restart=on-failure", "Restart=on-falure"), NAMES_THE_VALUE),
    (("[Service]", "[Servce]"), "Unknown section"),
    (("/bin/quorvelle-drums", "/bin/quorvelle-drum"), "is not executable"),
    (("man:quorvelle-drums(1)", "man:quorvelle-drums(8)"), "man quorvelle-drums(8)"),
    (("SystemCallFilter=@system-service", "SystemCallFilter=@system-servce"), "Unknown system call group"),
])
def test_units_pass_systemd_analyze_verify(prefix_tree, tmp_path, installed, scope, change, complaint):
    # The prefix install's units name a binary that is really there, and its
    # man page is found through MANPATH, so verify checks both for real.
    root, _ = prefix_tree
    text = (root / installed).read_text()
    if change:
        assert change[0] in text
        text = text.replace(*change)
    copy = tmp_path / Path(installed).name
    copy.write_text(text)
    tmp_path.chmod(0o700)
    rc, output = verify_unit(copy, root / "share/man", scope)
    if complaint is NAMES_THE_VALUE:
        assert complaints_about(output, copy, text, change[1]), output
    elif complaint:
        assert complaint in output
    else:
        assert (rc, output) == (0, "")


@pytest.mark.parametrize("installed, scope", [(plug_unit, "--user")] + [
    (u, c[0]) for c in companions for u in c[2:]])
def test_other_units_pass_systemd_analyze_verify(prefix_tree, tmp_path, installed, scope):
    # A unit with a socket is verified beside it, as systemd loads them.
    root, _ = prefix_tree
    for name in installed_files:
        if name.startswith(str(Path(installed).parent)):
            shutil.copy(root / name, tmp_path)
    tmp_path.chmod(0o700)
    assert verify_unit(tmp_path / Path(installed).name, root / "share/man", scope) == (0, "")


def unit_settings(path):
    """A unit file's settings: {name: [values, in order]}."""
    settings = {}
    for line in path.read_text().replace("\\\n", " ").splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            name, value = line.split("=", 1)
            settings.setdefault(name, []).append(value)
    return settings


@pytest.mark.parametrize("scope, bridge, synth, pipe, connector", companions,
                         ids=[c[0].strip("-") for c in companions])
def test_each_scope_connects_its_own_bridge_to_its_own_synth(usr_tree, scope, bridge, synth, pipe, connector):
    root, _ = usr_tree
    s, p, c = (unit_settings(root / u) for u in (synth, pipe, connector))
    # The synth brings the connector and its pipe, and takes them down with it.
    assert Path(connector).name in " ".join(s["Wants"])
    assert Path(pipe).name in " ".join(s["Requires"])
    assert c["PartOf"] == p["PartOf"] == [Path(synth).name]
    # The connector is told the two units of its own scope, bridge first.
    assert c["ExecStart"][0].split()[1:] == [Path(bridge).name, Path(synth).name]
    assert c["ExecStart"][0].split()[0] == "/usr/libexec/quorvelle-drums/quorvelle-drums-connect"
    # Nobody but the synth's own user may send it commands.
    assert p["SocketMode"] == ["0600"] and s["StandardInput"] == ["socket"]
    # Off until turned on.
    assert "Install" not in (root / connector).read_text()


def unit_command(path):
    """A unit's ExecStart= as systemd runs it: its words, with the unit's own
    Environment= values put in for ${NAME}."""
    settings = unit_settings(path)
    env = dict(shlex.split(word)[0].split("=", 1) for line in settings.get("Environment", [])
               for word in shlex.split(line, posix=False))
    return [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], a) for a in shlex.split(settings["ExecStart"][0])]


def synth_command(usr_tree, synth):
    """The synth's FluidSynth command line as the unit runs it, its sound to nowhere."""
    root, _ = usr_tree
    argv = unit_command(root / synth)
    argv = [a.replace("/usr/share/quorvelle-drums", str(root / "share/quorvelle-drums")) for a in argv]
    at = argv.index("-a")
    return argv[:at] + ["-a", "file", "-o", "audio.file.name=/dev/null", "-n"] + [
        a for a in argv[at + 2:] if a not in ("-z", "-c") and not a.isdigit()]


@pytest.mark.parametrize("synth", [c[2] for c in companions], ids=[c[0].strip("-") for c in companions])
def test_synth_opens_no_network_shell(usr_tree, synth):
    argv = synth_command(usr_tree, synth)
    # -s is FluidSynth's TCP shell (port 9800 by default); -i would drop the pipe's.
    assert not [a for a in argv if re.fullmatch(r"-\w*[si]\w*|--server|--no-shell|.*shell\.port.*", a)], argv


@pytest.mark.parametrize("synth", [c[2] for c in companions], ids=[c[0].strip("-") for c in companions])
@pytest.mark.parametrize("after_start", [
    "",
    # The bridge's start-up messages: bank 0, program 0, pitch bend centred.
    "cc 0 0 0\nprog 0 0\npitch_bend 0 8192\n",
    # Sent twice, as after a restart of the bridge.
    "cc 0 0 0\nprog 0 0\ncc 0 0 0\nprog 0 0\n",
], ids=["as started", "after the bridge's set-up", "after it twice"])
def test_synth_channel_1_keeps_the_drum_kit(usr_tree, synth, after_start):
    """FluidSynth, run with the unit's own options and command file, says its
    channel 1 (0 to it) plays the soundfont's Standard drum kit, bank 128
    preset 0, whatever bank and program the bridge sends there."""
    argv = synth_command(usr_tree, synth)
    r = subprocess.run(argv, input=after_start + "channels -verbose\nquit\n", capture_output=True,
                       text=True, timeout=60)
    channels = dict(re.findall(r"^(?:> )?chan (\d+), sfont \d+, (bank \d+, preset \d+)", r.stdout, re.M))
    assert channels.get("0") == "bank 128, preset 0", r.stdout + r.stderr
    assert channels.get("1") == "bank 0, preset 0", r.stdout + r.stderr


def exec_conditions(unit_text, uid):
    """Each ExecCondition= of a unit as systemd runs it: (prefix, argv)."""
    joined = unit_text.replace("\\\n", " ")
    found = []
    for value in re.findall(r"^ExecCondition=(.*)$", joined, re.M):
        prefix = re.match(r"[-+!@:]*", value).group()
        line = value[len(prefix):].replace("%U", str(uid)).replace("%%", "%").replace("$$", "$")
        found.append((prefix, shlex.split(line)))
    return found


# Stand-ins for the tools the condition asks, answering from files in $STATE.
condition_tools = {
    "udevadm": """for kit; do :; done
[ -e "$kit" ] || exit 1
cat "$STATE/seat-of-${kit##*/}" 2>/dev/null || echo""",
    "loginctl": """case $1 in
show-seat) cat "$STATE/seat-$2" || exit 1 ;;
show-session) cat "$STATE/session-$2" ;;
esac""",
    "systemctl": """[ -e "$STATE/headless-enabled" ]""",
}
me, someone_else = 1000, 1001
first_link, last_link = DEVICE_PATHS[0], DEVICE_PATHS[-1]


@pytest.mark.parametrize("kits, seats, headless, runs", [
    # kits: link -> its ID_SEAT (None: unset); seats: seat -> uid of its active session
    *[({link: None}, {"seat0": me}, False, True) for link in DEVICE_PATHS],
    ({first_link: None}, {"seat0": someone_else}, False, False),
    ({first_link: None}, {"seat0": None}, False, False),
    ({first_link: None}, {}, False, False),
    # The kit's own seat decides, not seat0's.
    ({first_link: "seat1"}, {"seat0": me}, False, False),
    *[({link: "seat1"}, {"seat0": someone_else, "seat1": me}, False, True) for link in DEVICE_PATHS],
    # Two plugged in: the one the bridge takes, the first link, decides.
    ({first_link: None, last_link: "seat1"}, {"seat0": me, "seat1": someone_else}, False, True),
    ({first_link: "seat1", last_link: None}, {"seat0": me, "seat1": someone_else}, False, False),
    ({first_link: None}, {"seat0": me}, True, False),
    ({}, {"seat0": me}, False, False),
])
def test_user_unit_runs_only_for_the_kit_seat_user(usr_tree, tmp_path, kits, seats, headless, runs):
    root, _ = usr_tree
    conditions = exec_conditions((root / unit).read_text(), me)
    # One check, run outside the sandbox: every user manager runs it at every plug.
    assert [prefix for prefix, _ in conditions] == ["+"]
    (_, argv), = conditions
    state, bin_dir, dev = tmp_path / "state", tmp_path / "bin", tmp_path / "dev"
    for d in (state, bin_dir, dev):
        d.mkdir()
    for name, body in condition_tools.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    # The links live under tmp_path here, in the same order.
    script = argv[-1]
    for link in DEVICE_PATHS:
        assert script.count(link) == 1
        script = script.replace(link, str(dev / Path(link).name))
    for link, seat in kits.items():
        (dev / Path(link).name).touch()
        if seat:
            (state / f"seat-of-{Path(link).name}").write_text(seat + "\n")
    for seat, uid in seats.items():
        session = f"s{uid}" if uid else ""
        (state / f"seat-{seat}").write_text(session + "\n")
        if uid:
            (state / f"session-{session}").write_text(f"{uid}\n")
    if headless:
        (state / "headless-enabled").touch()
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "STATE": str(state)}
    r = run(*argv[:-1], script, env=env)
    # An ExecCondition= status of 1 to 254 skips the unit; 255 would fail it.
    assert (r.returncode == 0) == runs and r.returncode < 255, r.stderr
    assert r.stderr == ""


def udev_properties(stdout):
    """The device's properties as `udevadm test` prints them: systemd 252 as
    KEY=value lines of their own, 257 indented under a "Properties:" heading,
    with other headings (Tags:, ...) after it."""
    lines = stdout.splitlines()
    if "Properties:" in lines:
        section = lines[lines.index("Properties:") + 1:]
        lines = [line.strip() for line in itertools.takewhile(lambda line: line.startswith(" "), section)]
    return dict(line.split("=", 1) for line in lines if re.match(r"[.A-Z_][A-Z0-9_]*=", line))


def udev_test(shim, rules_text, tmp_path, node, *usb_strings):
    # The rules go in under their installed name, which decides when they run.
    name = Path(rules).name
    rules_dir = tmp_path / "rules.d"
    rules_dir.mkdir(exist_ok=True)
    (rules_dir / name).write_text(rules_text)
    r = run("unshare", "-m", here / "udev_test.sh", shim, rules_dir, node, *usb_strings)
    assert r.returncode == 0, r.stderr
    props = udev_properties(r.stdout)
    assert "DEVPATH" in props, r.stdout
    diagnostics = [line for line in r.stderr.splitlines() if line.startswith(f"/etc/udev/rules.d/{name}:")]
    return props, r.stdout, diagnostics


# A gamepad that is not ours; each kit's USB strings give the link the program opens.
gamepad = ("Logitech", "Gamepad F310", "1A2B3C4D")


@pytest.mark.parametrize("usb_strings, path", [(kit.usb_strings, kit.link) for kit in KITS],
                         ids=[kit.key for kit in KITS])
def test_udev_rules_start_the_service(usr_tree, shim, tmp_path, usb_strings, path):
    root, _ = usr_tree
    props, out, diagnostics = udev_test(shim, (root / rules).read_text(), tmp_path, "js0", *usb_strings)
    assert diagnostics == []
    # Debian's own rules make the link the program opens...
    assert props["DEVLINKS"] == path
    # ...and ours start the user's unit, and name the device unit the headless one is wanted by.
    tags = props["TAGS"].strip(":").split(":")
    assert "systemd" in tags
    # The seat's user may read the kit, where joysticks are not readable by all.
    assert "uaccess" in tags
    # The plug unit comes first: it lets a plug start the bridge's unit although
    # that gave up on a kit it could not open just before.
    assert sorted(props["SYSTEMD_USER_WANTS"].split()) == sorted([Path(unit).name, Path(plug_unit).name])
    assert f"Before={Path(unit).name}" in (root / plug_unit).read_text().splitlines()
    wanted_by = re.findall(r"^WantedBy=(.*)$", (root / headless_unit).read_text(), re.M)
    device_unit = check("systemd-escape", "--path", "--suffix=device", props["SYSTEMD_ALIAS"]).stdout.strip()
    assert device_unit in wanted_by


@pytest.mark.parametrize("node, usb_strings", [("js0", gamepad), ("event0", KITS[-1].usb_strings)])
def test_udev_rules_leave_other_devices_alone(usr_tree, shim, tmp_path, node, usb_strings):
    root, _ = usr_tree
    props, out, _ = udev_test(shim, (root / rules).read_text(), tmp_path, node, *usb_strings)
    assert props["ID_INPUT_JOYSTICK"] == "1"
    assert "SYSTEMD_USER_WANTS" not in props and "SYSTEMD_ALIAS" not in props
    assert "uaccess" not in props.get("TAGS", "").split(":")


@pytest.mark.parametrize("change", [
    None,
    ('TAG+="systemd"', 'TAGS+="systemd"'),
    ('ENV{SYSTEMD_USER_WANTS}+=', 'ENV{SYSTEMD_USER_WANTS}=+'),
    ('GOTO="quorvelle_drums_controller"', 'GOTO="quorvelle_drums_controler"'),
    ('KERNEL!="js[0-9]*"', 'KERNEL!="js[0-9]*'),
])
def test_udev_rules_parse(usr_tree, shim, tmp_path, change):
    root, _ = usr_tree
    text = (root / rules).read_text()
    if change:
        assert change[0] in text
        text = text.replace(*change)
    _, _, diagnostics = udev_test(shim, text, tmp_path, "js0", *KITS[-1].usb_strings)
    assert bool(diagnostics) == bool(change), diagnostics


def test_postinst_replays_the_add_event_of_each_kit_only(deb):
    # A kit plugged in before the install gets the rules at once: each of the
    # bridge's links, and nothing wider than a device of its own.
    text = check("dpkg-deb", "-I", deb, "postinst").stdout
    assert tuple(re.findall(r"/dev/input/by-id/\S+-joystick", text)) == DEVICE_PATHS
    triggers = re.findall(r"udevadm trigger[^\n]*", text)
    assert triggers and all("--action=add" in t and '"$node"' in t for t in triggers), triggers


@pytest.fixture(scope="session")
def alsa_runtime(build):
    """The package that holds the libasound.so.2 the bridge links against here:
    libasound2 on Debian 12, libasound2t64 from 13 on.  A cross-build takes
    alsa-lib from the same release, where it has the same name."""
    (lib,) = re.findall(r"^\s*libasound\.so\.2 => (\S+)", check("ldd", build / "quorvelle-drums").stdout, re.M)
    owner = check("dpkg-query", "-S", os.path.realpath(lib)).stdout
    return owner.split(":", 1)[0]


def deb_field(package, name):
    return check("dpkg-deb", "-f", package, name).stdout.strip()


def test_deb_control_fields(any_deb, alsa_runtime):
    arch, deb = any_deb
    assert deb.name == f"quorvelle-drums_1.0.0_{arch}.deb"
    assert deb_field(deb, "Architecture") == arch
    assert deb_field(deb, "Package") == "quorvelle-drums"
    assert deb_field(deb, "Version") == "1.0.0"
    assert deb_field(deb, "Section") == "sound"
    assert re.fullmatch(r"[^<>]+ <[^@\s]+@[^@\s]+>", deb_field(deb, "Maintainer"))
    depends = [d.strip() for d in deb_field(deb, "Depends").split(",")]
    assert any(re.fullmatch(rf"{re.escape(alsa_runtime)} \(>= [\d.]+\)", d) for d in depends), depends
    # The target's own C library, not a cross toolchain's copy or another architecture's.
    assert any(re.fullmatch(r"libc6 \(>= [\d.]+\)", d) for d in depends), depends
    assert not [d for d in depends if "cross" in d or ":" in d], depends
    # The synth only suggested: apt installs recommendations by default, and
    # Debian's fluidsynth runs a FluidSynth with a network shell for every user.
    suggests = [d.strip() for d in deb_field(deb, "Suggests").split(",")]
    assert {"fluidsynth", "fluid-soundfont-gm"} <= set(suggests), suggests
    assert not [d for d in depends + deb_field(deb, "Recommends").split(",") if "fluid" in d]
    summary, *long = deb_field(deb, "Description").splitlines()
    assert summary and len(long) > 2
    # Every controller it plays, by name, on a line of its own.
    for kit in KITS:
        assert f"  * {kit.name}" in long, long


@pytest.mark.parametrize("release, suite", [(r.number, r.suite) for r in releases_from_here()],
                         ids=[f"Debian {r.number}" for r in releases_from_here()])
def test_deb_installs_with_apt_on_this_and_newer_releases(deb, release, suite, tmp_path):
    """One package for this release and the ones after it: apt, with that
    release's archive and nothing installed, installs the .deb built here
    together with the release's own alsa-lib (Debian 13's libasound2t64
    provides the libasound2 that a Debian 12 build depends on)."""
    empty = tmp_path / "status"
    empty.write_text("")
    script = '. "$1/scripts/lib.sh"; suite_apt "$2" "$host_arch" apt-get -s -q -o Dir::State::status="$3" install "$4"'
    r = run("bash", "-c", script, "-", top, suite, empty, deb)
    assert r.returncode == 0, r.stdout + r.stderr
    installs = re.findall(r"^Inst (\S+)", r.stdout, re.M)
    assert "quorvelle-drums" in installs, r.stdout
    assert [p for p in installs if re.fullmatch(r"libasound2(t64)?", p)], r.stdout


def test_deb_installs_the_same_files_into_a_root_and_purges_them(deb, usr_tree, alsa_runtime, tmp_path):
    usr, _ = usr_tree
    root = tmp_path / "root"
    (root / "var/lib/dpkg/info").mkdir(parents=True)
    (root / "var/lib/dpkg/updates").mkdir()
    (root / "var/lib/dpkg/status").touch()
    # The maintainer scripts run here, not chrooted into a root with no shell; they
    # see DPKG_ROOT and touch nothing outside it.
    dpkg = ("dpkg", f"--root={root}", "--log=/dev/null", "--force-script-chrootless")
    # The scratch root has no alsa-lib or libc6: those are the only complaints.
    r = check(*dpkg, "--force-depends", "-i", deb)
    assert set(re.findall(r"depends on (\S+)", r.stderr)) == {alsa_runtime, "libc6"}
    assert files_under(root / "usr") == set(installed_files)
    for name in installed_files:
        if name not in ("bin/quorvelle-drums", "libexec/quorvelle-drums/quorvelle-drums-connect"):
            assert (root / "usr" / name).read_bytes() == (usr / name).read_bytes(), name
    # Stripped, as Debian's binaries are.
    for program in ("bin/quorvelle-drums", "libexec/quorvelle-drums/quorvelle-drums-connect"):
        assert ", stripped" in check("file", root / "usr" / program).stdout
    # The links that enabling the units makes (systemctl enable, --global enable).
    enabled = [("system/multi-user.target.wants", headless_unit),
               ("system/dev-input-quorvelle_drums.device.wants", headless_unit),
               ("user/default.target.wants", unit)] + [
              ("system/multi-user.target.wants" if c[0] == "--system" else "user/default.target.wants", c[2])
              for c in companions]
    for wants, target in enabled:
        (root / "etc/systemd" / wants).mkdir(parents=True, exist_ok=True)
        (root / "etc/systemd" / wants / Path(target).name).symlink_to(f"/usr/{target}")
    # An administrator's own links, beside ours in the same folders: the synth
    # that starts with the kit, and a user unit enabled for everyone.
    own = {"system/dev-input-quorvelle_drums.device.wants/fluidsynth-drums.service",
           "user/default.target.wants/fluidsynth.service"}
    for link in own:
        (root / "etc/systemd" / link).symlink_to(f"/etc/systemd/{Path(link).name}")
    check(*dpkg, "--purge", "quorvelle-drums")
    assert files_under(root / "usr") == set()
    assert files_under(root / "etc/systemd") == own
    # With nothing of anyone else's in them, the folders that enabling made go too.
    for link in own:
        (root / "etc/systemd" / link).unlink()
    check(*dpkg, "--force-depends", "-i", deb)
    for wants, target in enabled:
        (root / "etc/systemd" / wants / Path(target).name).symlink_to(f"/usr/{target}")
    check(*dpkg, "--purge", "quorvelle-drums")
    assert [p.relative_to(root) for p in (root / "etc/systemd").rglob("*quorvelle*")] == []


def test_deb_is_reproducible(deb, tmp_path):
    """Built again from the same tree in another folder, later: the same bytes."""
    _, again = packaged_copy(tmp_path / "elsewhere" / "drums")
    assert again.read_bytes() == deb.read_bytes()


def test_deb_binary_is_hardened(any_deb, tmp_path):
    _, deb = any_deb
    check("dpkg-deb", "-x", deb, tmp_path)
    binary = tmp_path / "usr/bin/quorvelle-drums"
    header = check("readelf", "-h", binary).stdout
    dynamic = check("readelf", "-d", binary).stdout
    symbols = check("readelf", "--dyn-syms", "-W", binary).stdout
    assert re.search(r"Type:\s+DYN", header), header                       # PIE
    assert re.search(r"\(FLAGS(_1)?\).*\b(BIND_)?NOW\b", dynamic), dynamic  # bind now
    assert re.search(r"GNU_RELRO", check("readelf", "-l", binary).stdout)   # relro
    assert re.search(r"\b__\w+_chk\b", symbols), symbols                    # fortified calls


def test_plain_configure_takes_cmakes_own_flags(tmp_path):
    """Only the package is built with Debian's flags: a Debug build is not optimised."""
    check("cmake", "-S", top, "-B", tmp_path, "-DCMAKE_BUILD_TYPE=Debug", "-DBUILD_TESTING=OFF",
          "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    (bridge,) = [c["command"] for c in commands if c["file"].endswith("src/quorvelle_drums.cpp")]
    assert "-g" in bridge.split()
    assert not [f for f in bridge.split() if re.fullmatch(r"-O[1-9sz]|-O|-Ofast|-D_FORTIFY_SOURCE.*", f)], bridge


def test_lintian_finds_no_errors_or_warnings(any_deb):
    _, deb = any_deb
    r = run("lintian", "--pedantic", deb)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert (r.returncode, tags) == (0, []), r.stdout + r.stderr


def unpack(package, where):
    check("dpkg-deb", "-R", package, where)
    return {name: (where / name).read_bytes() for name in files_under(where)}


@pytest.mark.parametrize("arch", cross_arches)
def test_cross_built_deb_is_this_package_for_its_architecture(deb, cross_deb, arch, tmp_path):
    native = unpack(deb, tmp_path / "native")
    cross = unpack(cross_deb, tmp_path / "cross")
    # The same files, maintainer scripts and all, with the same contents and modes:
    # the cross-build's install paths are the target's, not its sysroot's.
    assert sorted(cross) == sorted(native)
    binaries = {"usr/bin/quorvelle-drums", "usr/libexec/quorvelle-drums/quorvelle-drums-connect"}
    control = "DEBIAN/control"
    for name in set(native) - binaries - {"DEBIAN/md5sums", control}:
        assert cross[name] == native[name], name
        assert (tmp_path / "cross" / name).stat().st_mode == (tmp_path / "native" / name).stat().st_mode, name
    # Only the architecture, the size and the versions the libraries ask for may differ.
    def fields(text):
        return {k: v for k, v in re.findall(r"^(\S+): (.*)$", text.decode(), re.M)
                if k not in ("Architecture", "Installed-Size", "Depends")}
    assert fields(cross[control]) == fields(native[control])
    for binary in binaries:
        described = check("file", tmp_path / "cross" / binary).stdout
        assert "ARM aarch64" in described and ", stripped" in described, described
