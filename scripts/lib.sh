# SPDX-License-Identifier: MIT
# Shared by the project's scripts: where things are, installing what is missing, building.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QD_BUILD_DIR:-$top/build}

# Installs the named Debian packages that are not installed yet.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_bridge() {
    need_packages build-essential cmake pkg-config libasound2-dev
    cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
