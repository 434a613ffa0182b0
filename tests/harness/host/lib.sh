# shellcheck shell=bash
# Every variable here is for the scripts that source it.
# shellcheck disable=SC2034
# SPDX-License-Identifier: MIT
# The harness's host side, sourced after scripts/lib.sh by its scripts (kernel,
# boot, image), the tiers, bench/run and scripts/demo: which guest
# this is and where its pieces are kept.
#
# A guest is a Debian release (QD_RELEASE, a row of releases.tsv; by default
# this machine's own release, else the newest there) on an architecture
# (QD_ARCH, a Debian architecture; by default this machine's).  The guest's
# console, its status channel (the scenario's exit status) and its data channel
# (--data) differ: x86's PC has serial ports to spare, Arm's virt machine one
# PL011, so there the two channels are virtio consoles.
harness=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The rows of releases.tsv, tab-separated, without the comments.
releases() { sed -e '/^#/d' -e '/^$/d' "$harness/tables/releases.tsv"; }
# release_field RELEASE N: field N of that release's row; fails for no such row.
release_field() {
    releases | awk -F'\t' -v r="$1" -v n="$2" '$1 == r { print ($n == "-" ? "" : $n); found = 1 } END { exit !found }'
}

# releases_from_here: the table's releases from this machine's own on (all of
# them on a machine of none of them): a package built here names its libraries
# as this release does, which the older ones may not have.
releases_from_here() {
    local from
    # shellcheck disable=SC2154 # host_suite: scripts/lib.sh
    from=$(releases | awk -F'\t' -v s="$host_suite" '$2 == s { on = 1 } on { print $1 }')
    if [ -n "$from" ]; then echo "$from"; else releases | cut -f1; fi
}

# shellcheck disable=SC2154 # host_suite: scripts/lib.sh
default_release=$(releases | awk -F'\t' -v s="$host_suite" '$2 == s { r = $1 } END { print r }')
[ -n "$default_release" ] || default_release=$(releases | tail -n 1 | cut -f1)
vm_release=${QD_RELEASE:-$default_release}
vm_suite=$(release_field "$vm_release" 2) ||
    { echo "harness: no release $vm_release in $harness/tables/releases.tsv" >&2; exit 2; }

vm_arch=${QD_ARCH:-$host_arch}
vm_cache=$(cache_dir quorvelle-drums-vm "${QD_VM_CACHE:-}")
case $vm_arch in
amd64)
    qemu_package="qemu-system-x86"
    qemu=(qemu-system-x86_64 -machine pc -cpu max)
    triplet=x86_64-linux-gnu
    console=ttyS0
    status_port=/dev/ttyS1 data_port=/dev/ttyS2 channel_modules=
    ;;
arm64)
    qemu_package="qemu-system-arm"
    # pauth-impdef: the kernel signs every return address, and QEMU's own
    # signing algorithm is far cheaper to emulate than the architected one.
    qemu=(qemu-system-aarch64 -machine virt -cpu "max,pauth-impdef=on")
    triplet=aarch64-linux-gnu
    console=ttyAMA0
    status_port=/dev/hvc0 data_port=/dev/hvc1 channel_modules="virtio_mmio virtio_console"
    ;;
*)
    echo "harness: no guest for architecture $vm_arch" >&2
    exit 2
    ;;
esac
# The kernel's version for this release and architecture, once tests/harness/host/kernel
# has cached it in $vm_cache/VERSION.
kernel_pointer=$vm_cache/kernel-$vm_suite-$vm_arch

# Where the bridge and the helpers built for the guest are, and the tree the
# guest's other programs and libraries come from: / for this machine's own
# release and architecture, else scripts/sysroot's.
vm_build_dir=$(arch_build_dir "$vm_arch")
guest_root=
if [ "$vm_arch" != "$host_arch" ] || [ "$vm_suite" != "$host_suite" ]; then
    guest_root=$(suite_cache "$vm_suite" "$vm_arch")/root
fi

# channel_args STATUS_FILE DATA_FILE: sets channels to QEMU's arguments that
# put the status and data channels into those host files.
channel_args() {
    case $vm_arch in
    amd64) channels=(-serial "file:$1" -serial "file:$2") ;;
    arm64)
        channels=(-device virtio-serial-device
                  -chardev "file,id=status,path=$1" -device "virtconsole,chardev=status"
                  -chardev "file,id=data,path=$2" -device "virtconsole,chardev=data") ;;
    esac
}

# unpack_kernel VMLINUZ OUT: the kernel as QEMU boots it fastest, uncompressed:
# x86's vmlinuz is a small decompressor round an xz (Debian 12) or zstd
# (Debian 13) stream holding the ELF kernel; arm64's is a plain Image, or an
# EFI zboot image round a compressed one.  Decompressing takes the emulated
# guest far longer than it takes us.
unpack_kernel() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import gzip, lzma, struct, subprocess, sys
data = open(sys.argv[1], 'rb').read()

def unzstd(blob):
    # zstd stops at the end of the frame and complains of what follows it.
    return subprocess.run(['zstd', '-dcq'], input=blob, capture_output=True).stdout

def unxz(blob):
    return lzma.LZMADecompressor().decompress(blob)

def image(blob):
    return blob[56:60] == b'ARMd' or blob.startswith(b'\x7fELF')

if image(data):
    kernel = data
elif data[4:8] == b'zimg':
    start, size = struct.unpack_from('<II', data, 8)
    kind = data[24:32].rstrip(b'\0').decode()
    payload = data[start:start + size]
    kernel = {'gzip': gzip.decompress, 'zstd': unzstd, 'xz': unxz}[kind](payload)
else:
    kernel = None
    for magic, unpack in ((b'\xfd7zXZ\x00', unxz), (b'\x28\xb5\x2f\xfd', unzstd)):
        at = data.find(magic)
        while at >= 0 and kernel is None:
            try:
                out = unpack(data[at:])
                if out.startswith(b'\x7fELF'):
                    kernel = out
            except lzma.LZMAError:
                pass
            at = data.find(magic, at + 1)
if not kernel or not image(kernel):
    sys.exit('harness: no kernel QEMU can boot found in ' + sys.argv[1])
open(sys.argv[2], 'wb').write(kernel)
PY
}

# boot_args SCENARIO_DIR ARG...: the options every boot script takes, then the
# scenario (a file, or a name in SCENARIO_DIR) and its arguments.  Sets files
# (--file HOST_PATH, again for more: brought into the guest), data (--data
# HOST_FILE: what the guest writes to its data channel), logs (--logs DIR: the
# console's log and the others the guest keeps there), scenario and
# scenario_args.  A usage error prints the script's usage lines, those of its
# opening comment that start with "#   tests/harness/".
boot_args() {
    local dir=$1
    shift
    files=() data=/dev/null logs=
    while [ $# -gt 0 ]; do
        case $1 in
        --file) files+=("$2"); shift 2 ;;
        --data) data=$2; shift 2 ;;
        --logs) logs=$2; shift 2 ;;
        -*) boot_usage ;;
        *) break ;;
        esac
    done
    [ $# -ge 1 ] || boot_usage
    scenario=$1
    shift
    scenario_args=("$@")
    case $scenario in */*) ;; *) scenario=$dir/$scenario ;; esac
    [ -f "$scenario" ] || { echo "boot: no scenario $scenario" >&2; exit 2; }
    if [ -n "$logs" ]; then mkdir -p "$logs"; fi
}
boot_usage() {
    sed -n 's/^#   \(tests\/harness\/\)/\1/p' "$0" >&2
    exit 2
}

# run_guest CONSOLE_LOG: boots $kernel with $initrd and the command line
# $append on the guest's machine with the devices in $machine (prepare_guest
# in bare.sh, system.sh), its console in that file, for at most $limit
# seconds.  A kernel that panics says so on the console and may then wait for
# ever (the whole system may not end QEMU on a reboot, which its scenarios ask
# for): the run ends there, with panicked set.  A backend that speaks to QEMU
# while it runs names its function in guest_started, which runs beside it with
# QEMU's PID.
# shellcheck disable=SC2154 # prepare_guest sets them
run_guest() {
    local console_log=$1 qemu_pid hook_pid=
    panicked=
    # shellcheck disable=SC2086 # extra arguments are meant to split
    timeout "$limit" "${qemu[@]}" -nodefaults -no-user-config -display none \
        -kernel "$kernel" -initrd "$initrd" \
        -append "console=$console quiet loglevel=3 $append ${QD_KERNEL_APPEND:-}" \
        -serial "file:$console_log" "${machine[@]}" ${QD_VM_QEMU_ARGS:-} </dev/null &
    qemu_pid=$!
    if [ -n "${guest_started:-}" ]; then
        "$guest_started" "$qemu_pid" &
        hook_pid=$!
    fi
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if grep -q 'Kernel panic - not syncing' "$console_log"; then
            panicked=yes
            kill "$qemu_pid" 2>/dev/null || true
            break
        fi
        sleep 0.2
    done
    wait "$qemu_pid" || true
    [ -z "$hook_pid" ] || wait "$hook_pid" || true
}

# The guests' sizes, CPUs and MB of memory, as bare.sh and system.sh boot them;
# run_tier fits as many of them at a time as the machine has room for.
bare_cpus=1 bare_mb=512
system_cpus=2 system_mb=2048

# guest_lanes BACKEND: how many of that backend's guests run at once: a core
# for each of their CPUs, and their memory and half as much again free (a
# whole system's QEMU was seen at 2.1 GB, a bare guest's at 0.5 GB), but two
# at the least: two whole systems on two cores still end some 15% sooner than
# one after the other.
guest_lanes() {
    local cpus=${1}_cpus mb=${1}_mb by_cores by_memory lanes
    by_cores=$(($(nproc) / ${!cpus}))
    by_memory=$(($(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo) / (${!mb} * 3 / 2)))
    lanes=$((by_cores < by_memory ? by_cores : by_memory))
    echo $((lanes > 2 ? lanes : 2))
}

# run_tier BACKEND PYTEST_ARGS...: the tier's pytest run in lanes of a guest
# each: the tests run QD_LANES at a time (pytest-xdist; default guest_lanes
# BACKEND), and then those marked alone (a scenario header's "alone", which
# says why) one by one with the machine to themselves.  Exits with the tier's
# status: a failure in either run, or a pass in either, or the skip status
# when both only skipped.
run_tier() {
    local lanes=${QD_LANES:-$(guest_lanes "$1")} rest alone
    shift
    # shellcheck source=../guest/status.sh
    . "$(dirname "${BASH_SOURCE[0]}")/../guest/status.sh"
    local pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider)
    if [ "$lanes" -le 1 ] || ! /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
        exec "${pytest[@]}" -s "$@"
    fi
    # -rA: each passed test's own output too, which xdist's workers capture.
    "${pytest[@]}" -n "$lanes" -rA -m 'not alone' "$@" && rest=0 || rest=$?
    "${pytest[@]}" -s -m alone "$@" && alone=0 || alone=$?
    # pytest: 0 passed, 5 nothing selected; the skip status from the tiers' hook.
    for rc in "$rest" "$alone"; do
        case $rc in 0 | 5 | "$status_skip") ;; *) exit "$rc" ;; esac
    done
    for rc in 0 "$status_skip" 5; do
        if [ "$rest" = "$rc" ] || [ "$alone" = "$rc" ]; then exit "$rc"; fi
    done
}
