# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Shared by the project's scripts: where things are, installing what is missing, building.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QD_BUILD_DIR:-$top/build}

# The Debian architecture of this machine (builds for it go to $build_dir), and
# its Debian release by its suite's name (bookworm, trixie).
host_arch=$(dpkg --print-architecture)
# shellcheck disable=SC2034 # for the harness
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# package_installed NAME: installed for this machine's own architecture, or for
# all; a copy for another one (libasound2-dev:arm64 for cross-building) does
# not build anything here.
package_installed() {
    local arch
    for arch in "$host_arch" all; do
        dpkg-query -W -f='${Status}' "$1:$arch" 2>/dev/null | grep -q 'ok installed' && return 0
    done
    return 1
}

# What Debian must have installed, by what needs it: building the bridge, its
# package and the cross-build; the test tiers (scripts/test installs all of it up
# front, the tiers only check); the QEMU guests of the VM and system tiers, the
# demo and the bench.
build_packages=(build-essential cmake pkg-config libasound2-dev dpkg-dev)
vm_packages=(qemu-system-x86 qemu-system-arm busybox-static alsa-utils udev kmod cpio xz-utils zstd
             fluidsynth timgm6mb-soundfont python3)
# shellcheck disable=SC2034 # for scripts/test
test_packages=("${build_packages[@]}" "${vm_packages[@]}" python3-pytest python3-pytest-xdist util-linux
               groff man-db systemd lintian file debootstrap qemu-utils e2fsprogs shellcheck)

# missing_packages NAME...: sets missing to those not installed.
missing_packages() {
    local p
    missing=()
    for p in "$@"; do
        package_installed "$p" || missing+=("$p")
    done
}

# require_packages NAME...: for the test tiers, which test what scripts/test set
# up and install nothing themselves: fails, naming what is missing.
require_packages() {
    local missing
    missing_packages "$@"
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Not installed: ${missing[*]} (scripts/test installs them)" >&2
    return 1
}

# Installs the named Debian packages that are not installed yet.
need_packages() {
    local missing
    missing_packages "$@"
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# deb_flags ARCH: sets cmake_flags to the flags Debian builds its packages for
# ARCH with: dpkg-buildflags' hardening (fortify, stack protector, format
# security, relro, bind now; PIE is the compiler's default) and a file-prefix map
# of this tree, so that where the tree lies leaves no trace in the binary.  The
# package and the build that the tests run get them, so the tests run what
# users install; a plain cmake configure keeps CMake's own flags.
deb_flags() {
    local get="env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=$1 dpkg-buildflags --get"
    cmake_flags=(-DCMAKE_CXX_FLAGS="$(cd "$top" && $get CPPFLAGS) $(cd "$top" && $get CXXFLAGS)"
                 -DCMAKE_EXE_LINKER_FLAGS="$(cd "$top" && $get LDFLAGS)")
}

build_bridge() {
    need_packages "${build_packages[@]}"
    deb_flags "$host_arch"
    cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_flags[@]}" >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" >/dev/null
}

# cache_dir NAME [OVERRIDE]: where a test tier keeps what it builds once, outside
# the work tree: OVERRIDE when set, else /var/cache/NAME for root and
# ~/.cache/NAME for others.
cache_dir() {
    if [ -n "${2:-}" ]; then
        echo "$2"
    elif [ "$(id -u)" -eq 0 ]; then
        echo "/var/cache/$1"
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/$1"
    fi
}

# arch_build_dir ARCH: where the build for ARCH goes: $build_dir for this
# machine's own, $build_dir-ARCH for a cross-build.
arch_build_dir() {
    if [ "$1" = "$host_arch" ]; then echo "$build_dir"; else echo "$build_dir-$1"; fi
}

# suite_cache SUITE ARCH: where the packages of a Debian suite and architecture
# that are not this machine's own are kept, outside the work tree: their apt
# state and the tree scripts/sysroot unpacks them into.
suite_cache() {
    cache_dir "quorvelle-drums-$1-$2"
}

# suite_apt SUITE ARCH apt-get|apt-cache ARG...: apt for the packages of that
# suite (bookworm, trixie) and architecture.  For this machine's own that is apt
# as it is; for any other, apt runs with a state, a cache and a sources list of
# its own under `suite_cache SUITE ARCH`, checked against this machine's Debian
# keyring, so that neither the host's sources nor its dpkg learn of them.  Only
# downloads and look-ups.
suite_apt() {
    local suite=$1 arch=$2 tool=$3
    shift 3
    if [ "$suite" = "$host_suite" ] && [ "$arch" = "$host_arch" ]; then
        "$tool" "$@"
        return
    fi
    # Lists a day old may name packages the archive no longer has.
    [ -n "$(find "$(suite_cache "$suite" "$arch")/apt/updated" -mtime -1 2>/dev/null)" ] ||
        suite_apt_update "$suite" "$arch"
    suite_apt_options "$suite" "$arch"
    "$tool" "${apt_opts[@]}" "$@"
}

# suite_apt_update SUITE ARCH: fetches the package lists afresh (after the
# archive moved on, a download with the old lists fails).
suite_apt_update() {
    if [ "$1" = "$host_suite" ] && [ "$2" = "$host_arch" ]; then
        local sudo=
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        return
    fi
    local state mirror=${QD_DEBIAN_MIRROR:-http://deb.debian.org/debian}
    local security=${QD_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
    local keys=/usr/share/keyrings/debian-archive-keyring.gpg
    state=$(suite_cache "$1" "$2")/apt
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
    : > "$state/status"
    printf 'deb [signed-by=%s] %s %s main\n' "$keys" "$mirror" "$1" "$keys" "$mirror" "$1-updates" \
        "$keys" "$security" "$1-security" > "$state/sources.list"
    echo "Fetching the $1 $2 package lists into $state" >&2
    rm -f "$state/updated"
    suite_apt_options "$1" "$2"
    apt-get "${apt_opts[@]}" update -qq >&2
    touch "$state/updated"
}

# Sets apt_opts to apt's options for the private state of SUITE ARCH.
suite_apt_options() {
    local state
    state=$(suite_cache "$1" "$2")/apt
    apt_opts=(-o "APT::Architecture=$2" -o "APT::Architectures=$2" -o "Dir::State=$state"
              -o "Dir::State::status=$state/status" -o "Dir::Cache=$state/cache"
              -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/sources.list.d"
              -o "APT::Sandbox::User=$(id -un)")
}

# build_for ARCH: builds the bridge, its helpers and its package files for ARCH
# into `arch_build_dir ARCH`: this machine's own build, or a cross-build with
# Debian's cross compilers and alsa-lib from ARCH's own packages of this
# machine's release (scripts/sysroot).
build_for() {
    local arch=$1 dir triplet
    if [ "$arch" = "$host_arch" ]; then
        build_bridge
        return
    fi
    case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    *) echo "build_for: no cross toolchain for $arch" >&2; return 2 ;;
    esac
    need_packages "g++-$triplet" "gcc-$triplet" "binutils-$triplet" cmake pkg-config dpkg-dev
    dir=$(arch_build_dir "$arch")
    deb_flags "$arch"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_flags[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triplet.cmake" \
        -DQD_SYSROOT="$("$top/scripts/sysroot" "$arch" libasound2-dev)" >/dev/null
    cmake --build "$dir" -j"$(nproc)" >/dev/null
}
