# shellcheck shell=bash
# boot sets what this reads and reads what it sets.
# shellcheck disable=SC2034,SC2154
# SPDX-License-Identifier: MIT
# boot's bare guest, sourced by it: Debian's kernel with an initramfs of
# busybox, the modules, the bridge and the helpers, udevd and ALSA's programs;
# init there runs the scenario (run-scenario) and powers off.  One CPU, 512 MB;
# the kernel's panic ends QEMU at once (panic=-1, -no-reboot).
#
# The initramfs is two cpio archives one after the other, which the kernel
# unpacks in turn: the base, the same for every scenario on this guest and
# build, made once and kept in the build folder (initramfs/SUITE-ARCH.*) until
# anything in it or this recipe changes; and the scenario's own, with its
# arguments and the --file files.  Gathering the base's programs and libraries
# took longer than many a scenario's boot.
scenario_dir=$here/../../vm/scenarios
limit=${QD_VM_TIMEOUT:-300}

# in_guest_root PATH: the file in the guest's tree that PATH is, links followed
# inside that tree.  Packages of Debian 13 on put /bin, /sbin and /lib's files
# under /usr, whose links to them a base system makes; an unpacked tree has
# only the files.
in_guest_root() {
    local p=$1 to n=0
    while [ -L "$guest_root$p" ] && [ $n -lt 40 ]; do
        to=$(readlink "$guest_root$p")
        case $to in /*) p=$to ;; *) p=$(dirname "$p")/$to ;; esac
        n=$((n + 1))
    done
    if [ ! -e "$guest_root$p" ] && [ -e "$guest_root/usr$p" ]; then
        in_guest_root "/usr$p"
        return
    fi
    echo "$guest_root$p"
}

# libs_of FILE: the guest paths of the libraries a program needs.  ldd lists
# them for this machine's own programs; for another architecture's, they are
# its interpreter and NEEDED entries, looked up in the guest's tree as ld.so would.
libs_of() {
    if [ -z "$guest_root" ]; then
        ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true
        return 0
    fi
    local soname dir found
    [ "$(head -c 4 "$1")" = $'\x7fELF' ] || return 0
    readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p'
    for soname in $(readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        found=
        for dir in $(readelf -dW "$1" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p' | tr : ' ') \
            "/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib; do
            if [ -e "$(in_guest_root "$dir/$soname")" ]; then
                found=$dir/$soname
                break
            fi
        done
        [ -n "$found" ] || { echo "boot: $1 needs $soname, which $guest_root does not have" >&2; return 1; }
        echo "$found"
    done
}

# add HOST_FILE [GUEST_PATH]: copies a file into $root, by default to the same
# path; programs bring the libraries they need, unless the base has them.
add() {
    local f=$1 to=${2:-$1} libs lib
    mkdir -p "$root$(dirname "$to")"
    cp -L "$f" "$root$to"
    libs=$(libs_of "$f") || exit 2
    for lib in $libs; do
        [ -e "$root$lib" ] || add "$(in_guest_root "$lib")" "$lib"
    done
}

# from_guest_root PATH...: the guest's own programs and files, with their libraries.
from_guest_root() {
    local p
    for p in "$@"; do add "$(in_guest_root "$p")" "$p"; done
}


# The programs and files of the base, from the guest's tree.
guest_programs=(/bin/busybox /usr/bin/aseqdump /usr/bin/aconnect /usr/bin/arecordmidi /bin/udevadm)
guest_rules=(50-udev-default 60-input-id 60-persistent-input)

# in_base GUEST_PATH: the base has that file.
in_base() { [ -n "${base_files:-}" ] && grep -qxF ".$1" "$base_files"; }

# base_key: what the base is made of, as a hash: this recipe, the kernel, the
# guest's programs, ours and the guest files.
base_key() {
    local p
    {
        echo "$kver $vm_arch $vm_suite $guest_root $status_port $data_port $channel_modules"
        cat "${BASH_SOURCE[0]}"
        for p in "${guest_programs[@]}"; do stat -L -c '%n %s %Y' "$(in_guest_root "$p")"; done
        stat -L -c '%n %s %Y' "$guest_root/var/lib/dpkg/status" 2>/dev/null || true
        sha256sum "${our_programs[@]}" "${guest_scripts[@]}"
    } | sha256sum | cut -d' ' -f1
}

# make_base: the base's cpio archive and its list of files, beside a key.
make_base() {
    local key=$1 p rules
    root=$work/base
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,etc,extra,lib/udev,usr/lib/udev/rules.d}
    # udevd reads its rules from /usr/lib since Debian 13, and from /lib before.
    ln -s ../../usr/lib/udev/rules.d "$root/lib/udev/rules.d"
    cp -a "$vm_cache/$kver/modules/lib" "$root/"
    for p in "${our_programs[@]}"; do
        add "$p" "/usr/bin/$(basename "$p")"
    done
    from_guest_root "${guest_programs[@]}"
    ln -s /bin/udevadm "$root/sbin/udevd"
    mkdir -p "$root/usr/share" && cp -a "$guest_root/usr/share/alsa" "$root/usr/share/"
    for rules in "${guest_rules[@]}"; do
        add "$(in_guest_root "/lib/udev/rules.d/$rules.rules")" "/usr/lib/udev/rules.d/$rules.rules"
    done
    for p in "${guest_scripts[@]}"; do
        cp "$p" "$root/$(basename "$p")"
    done
    printf 'status_port=%s data_port=%s channel_modules="%s"\n' "$status_port" "$data_port" "$channel_modules" > "$root/channels"
    chmod +x "$root/init"
    mkdir -p "$(dirname "$base")"
    (cd "$root" && find . | cpio -o -H newc --quiet) > "$base.cpio.$$"
    (cd "$root" && find .) > "$base.files.$$"
    mv "$base.cpio.$$" "$base.cpio"
    mv "$base.files.$$" "$base.files"
    echo "$key" > "$base.key"
}

# prepare_guest: the initramfs in $work; sets what run_guest boots.
prepare_guest() {
    local key f
    kver=$(cat "$kernel_pointer" 2>/dev/null) ||
        { echo "boot: run QD_RELEASE=$vm_release QD_ARCH=$vm_arch tests/harness/host/kernel first" >&2; exit 2; }
    helpers=$vm_build_dir/tests/harness
    our_programs=("$vm_build_dir/quorvelle-drums" "$helpers"/qd-kit "$helpers"/qd-seq-dump "$helpers"/qd-seq-query "$helpers"/qd-gadget)
    for f in "${our_programs[@]}"; do
        [ -x "$f" ] || { echo "boot: $f is not built" >&2; exit 2; }
    done
    guest_scripts=("$guest_files"/{init,run-scenario,status.sh,guest_lib.sh} "$helpers/guest_kits.sh")
    base=$helpers/initramfs/$vm_suite-$vm_arch
    key=$(base_key)
    [ "$(cat "$base.key" 2>/dev/null)" = "$key" ] || make_base "$key"
    base_files=$base.files

    root=$work/root
    mkdir -p "$root/extra"
    for f in ${files[@]+"${files[@]}"}; do
        add "$f" "/extra/$(basename "$f")"
    done
    cp "$scenario" "$root/scenario"
    printf '%q ' ${scenario_args[@]+"${scenario_args[@]}"} > "$root/scenario.args"
    (cd "$root" && find . | cpio -o -H newc --quiet) > "$work/scenario.cpio"
    cat "$base.cpio" "$work/scenario.cpio" > "$work/initrd"

    kernel=$vm_cache/$kver/kernel initrd=$work/initrd
    append="panic=-1 rdinit=/init"
    channel_args "$work/status" "$data"
    machine=(-no-reboot -smp "$bare_cpus" -m "$bare_mb" "${channels[@]}")
    output=console.log
}
