# shellcheck shell=bash
# boot sets what this reads and reads what it sets.
# shellcheck disable=SC2034,SC2154
# SPDX-License-Identifier: MIT
# boot's whole Debian system, sourced by it (boot --system): the cached image of
# the guest's release (tests/harness/host/image), its writes on a throw-away
# overlay, and a second disk with the package built from this tree, the same
# package as the next version (/run/qd/next/, for the upgrade), the helpers,
# both guest libraries and the scenario.  Two CPUs, 2 GB, -vga std for the
# virtual terminals.  qd-scenario (guest/system) runs the scenario once the boot
# is done; a scenario may reboot the machine (status_reboot), on the same
# overlay, until QEMU ends.  Serial ports: the console, the scenario's output,
# its exit status, the boot's journal.
scenario_dir=$here/../../system/scenarios
limit=${QD_SYSTEM_TIMEOUT:-1200}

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
    machine=(-vga std -smp 2 -m 2048
             -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on"
             -drive "file=$work/files.img,format=raw,if=virtio,snapshot=on"
             -serial "file:$logs/scenario.log" -serial "file:$work/status"
             -serial "file:$logs/journal.log")
    output=scenario.log
}
