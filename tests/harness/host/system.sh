# shellcheck shell=bash
# boot sets what this reads and reads what it sets.
# shellcheck disable=SC2034,SC2154
# SPDX-License-Identifier: MIT
# boot's whole Debian system, sourced by it (boot --system): the cached image of
# the guest's release (tests/harness/host/image), its writes on a throw-away
# overlay, and a second disk with the package built from this tree, the same
# package as the next version (/run/qd/next/, for the upgrade), the helpers,
# both guest libraries and the scenario.  Two qemu64 CPUs, 2 GB, -vga std for the
# virtual terminals.  qd-scenario (guest/system) runs the scenario once the boot
# is done; a scenario may reboot the machine (status_reboot), on the same
# overlay, until QEMU ends.  Serial ports: the console, the scenario's output,
# its exit status, the boot's journal.
#
# The boot itself is done once for each release and saved (save_boot), RAM and
# disk, at the point where qd-scenario waits for the files disk; each scenario
# then runs on a copy of it, with its files disk added (attach_files), and is
# spared most of a boot's emulation (the copy still translates afresh the code
# it runs).  A run with kernel or QEMU arguments of its own (QD_KERNEL_APPEND,
# QD_VM_QEMU_ARGS) boots afresh.
scenario_dir=$here/../../system/scenarios
limit=${QD_SYSTEM_TIMEOUT:-1200}
# QEMU's plain 64-bit CPU, little beyond the x86-64 baseline that Debian's amd64
# packages are built for, rather than the bare guests' max: the package must
# run there, and the whole system takes less emulating on it (Debian 13's
# upgrade scenario, booted afresh: 17% less CPU time than on max).
qemu=(qemu-system-x86_64 -machine pc -cpu qemu64)
saved_dir=$build_dir/tests/system-boot/$vm_suite

# next_deb DEB: the same package again as the next version, for the upgrade
# scenario: its files newer than the installed ones, as a real upgrade's are,
# so that a manager that was not reloaded says so.  Made once for each .deb
# (its checksum names it) and kept in the build folder, not at every boot.
next_deb() {
    local deb=$1 dir version next newest stamp
    dir=$build_dir/tests/system-next/$(sha256sum "$deb" | cut -c1-16)
    version=$(dpkg-deb -f "$deb" Version)
    next=$(echo "$version" | awk -F. -v OFS=. '{ $NF = $NF + 1; print }')
    if [ ! -f "$dir/quorvelle-drums_${next}_amd64.deb" ]; then
        dpkg --compare-versions "$next" gt "$version" || { echo "boot --system: no next version after $version" >&2; exit 2; }
        rm -rf "$work/next"
        dpkg-deb -R "$deb" "$work/next"
        # Newer by at least a second, tar's grain, however soon after the build this runs.
        newest=$(find "$work/next" -printf '%T@\n' | sort -n | tail -n 1 | cut -d. -f1)
        sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
        stamp=$(date +%s)
        [ "$stamp" -gt "$newest" ] || stamp=$((newest + 1))
        find "$work/next" -exec touch -d "@$stamp" {} +
        mkdir -p "$dir"
        dpkg-deb --root-owner-group -b "$work/next" "$dir/next.deb.$$" >/dev/null
        mv "$dir/next.deb.$$" "$dir/quorvelle-drums_${next}_amd64.deb"
    fi
    echo "$dir/quorvelle-drums_${next}_amd64.deb"
}

# prepare_guest: the files disk in $work; sets what run_guest boots.
prepare_guest() {
    [ "$data" = /dev/null ] || { echo "boot --system: the whole system has no data channel" >&2; exit 2; }

    image=$(cache_dir quorvelle-drums-system "${QD_SYSTEM_CACHE:-}")/$vm_suite-amd64/image
    [ -e "$image/stamp" ] || { echo "boot --system: run QD_RELEASE=$vm_release tests/harness/host/image first" >&2; exit 2; }
    debs=("$build_dir"/quorvelle-drums_*_amd64.deb)
    [ -f "${debs[0]}" ] && [ ${#debs[@]} -eq 1 ] ||
        { echo "boot --system: want exactly one quorvelle-drums .deb in $build_dir" >&2; exit 2; }

    disk=$work/files
    mkdir -p "$disk/bin"
    cp "${debs[0]}" "$disk/"
    next=$(next_deb "${debs[0]}")
    mkdir "$disk/next"
    cp "$next" "$disk/next/"
    for f in qd-gadget qd-seq-dump qd-seq-query qd-kit qd-sched; do
        [ -x "$build_dir/tests/harness/$f" ] || { echo "boot --system: $build_dir/tests/harness/$f is not built" >&2; exit 2; }
        cp "$build_dir/tests/harness/$f" "$disk/bin/"
    done
    mkdir "$disk/extra"
    for f in ${files[@]+"${files[@]}"}; do
        cp "$f" "$disk/extra/"
    done
    for f in run-scenario status.sh guest_lib.sh; do
        cp "$guest_files/$f" "$disk/$f"
    done
    cp "$here/../../system/system_lib.sh" "$disk/system_lib.sh"
    cp "$build_dir/tests/harness/guest_kits.sh" "$disk/guest_kits.sh"
    cp "$scenario" "$disk/scenario"
    printf '%q ' ${scenario_args[@]+"${scenario_args[@]}"} >"$disk/args"
    # The scenario's own limit leaves time to send the journal and power off.
    echo $((limit > 240 ? limit - 120 : limit / 2)) >"$disk/limit"
    # Room for whatever --file brought (a soundfont's .deb is 120 MB) beside the rest.
    truncate -s $(($(du -sm "$disk" | cut -f1) * 5 / 4 + 64))M "$work/files.img"
    mke2fs -q -t ext4 -L qdfiles -d "$disk" "$work/files.img"

    kernel=$image/kernel initrd=$image/initrd.img
    append="root=LABEL=qdroot rw fsck.mode=skip systemd.show_status=error"
    output=scenario.log
    if [ -n "${QD_KERNEL_APPEND:-}${QD_VM_QEMU_ARGS:-}" ]; then
        system_machine "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
            "$logs/scenario.log" "$work/status" "$logs/journal.log"
        machine+=(-drive "file=$work/files.img,format=raw,if=virtio,snapshot=on")
        return
    fi
    save_boot
    system_machine "file=$saved_dir/root.qcow2,format=qcow2,if=virtio,snapshot=on" \
        "$logs/scenario.log" "$work/status" "$logs/journal.log"
    ln -s "$saved_dir/state" "$work/state"
    machine+=(-qmp "unix:$work/qmp,server=on,wait=off" -incoming "exec:cat $work/state")
    guest_started=attach_files
}

# system_machine ROOT_DRIVE SCENARIO_LOG STATUS JOURNAL_LOG: sets machine to
# what every boot of the system has, saved or not: the root disk (QEMU's
# -drive), the display, CPUs and memory, and the serial ports after the console.
system_machine() {
    machine=(-vga std -smp "$system_cpus" -m "$system_mb" -drive "$1"
             -serial "file:$2" -serial "file:$3" -serial "file:$4")
}

# save_boot: makes the saved boot of the release in $saved_dir, unless one is
# there for this image, QEMU and harness: the boot's writes in root.qcow2 (over
# the image), its RAM and devices in state.  One scenario saves it while the
# others of the release wait.
save_boot() {
    local key lock machine append="$append qd.save" guest_started=save_when_ready
    key=$({
        cat "$image/stamp"
        "${qemu[0]}" --version
        echo "${qemu[*]} $append"
        cat "$here/lib.sh" "$here/system.sh"
    } | sha256sum | cut -d' ' -f1)
    mkdir -p "${saved_dir%/*}"
    exec {lock}>"$saved_dir.lock"
    flock "$lock"
    if [ "$(cat "$saved_dir/key" 2>/dev/null)" != "$key" ]; then
        echo "boot --system: booting Debian $vm_release once to save it in $saved_dir" >&2
        rm -rf "$saved_dir"
        mkdir "$saved_dir"
        qemu-img create -q -f qcow2 -b "$image/root.img" -F raw "$saved_dir/root.qcow2"
        : >"$saved_dir/status"
        : >"$saved_dir/console.log"
        system_machine "file=$saved_dir/root.qcow2,format=qcow2,if=virtio" \
            "$saved_dir/scenario.log" "$saved_dir/status" "$saved_dir/journal.log"
        machine+=(-qmp "unix:$work/save-qmp,server=on,wait=off")
        run_guest "$saved_dir/console.log"
        if [ ! -s "$work/state" ]; then
            echo "boot --system: the boot to save did not come up; its console:" >&2
            tail -n 40 "$saved_dir/console.log" >&2
            exit "$([ -n "$panicked" ] && echo 126 || echo 125)"
        fi
        mv "$work/state" "$saved_dir/state"
        echo "$key" >"$saved_dir/key"
    fi
    exec {lock}>&-
}

# save_when_ready QEMU_PID (run_guest's guest_started while save_boot boots):
# once the guest says it is ready, stops it, writes its state to $work/state
# and ends QEMU.
save_when_ready() {
    until grep -q '^ready' "$saved_dir/status"; do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.2
    done
    "$here/qmp" --migrated "$work/save-qmp" stop \
        'migrate-set-parameters {"max-bandwidth": 17179869184}' \
        "migrate {\"uri\": \"exec:cat >$work/state.part\"}" &&
        mv "$work/state.part" "$work/state"
    "$here/qmp" "$work/save-qmp" quit || kill "$1"
}

# attach_files QEMU_PID (run_guest's guest_started for a copy of the saved
# boot): once its state is loaded, adds the files disk and lets it run.
attach_files() {
    "$here/qmp" --status paused "$work/qmp" \
        "blockdev-add {\"node-name\": \"qdfiles\", \"driver\": \"raw\", \"read-only\": true,
                       \"file\": {\"driver\": \"file\", \"filename\": \"$work/files.img\", \"read-only\": true}}" \
        'device_add {"driver": "virtio-blk-pci", "drive": "qdfiles", "id": "qdfiles"}' \
        cont || kill "$1"
}
