# shellcheck shell=bash
# Every variable here is for the scripts that source it.
# shellcheck disable=SC2034
# SPDX-License-Identifier: MIT
# What the VM tier's guest is on each architecture: QD_ARCH, a Debian
# architecture, by default this machine's.  Sourced by setup and boot after
# scripts/lib.sh.  The guest's console, its status channel (the scenario's exit
# status) and its data channel (--data) differ: x86's PC has serial ports to
# spare, Arm's virt machine one PL011, so there the two channels are virtio
# consoles.
vm_arch=${QD_ARCH:-$host_arch}
vm_cache=$(cache_dir quorvelle-drums-vm "${QD_VM_CACHE:-}")
case $vm_arch in
amd64)
    qemu_package="qemu-system-x86"
    qemu=(qemu-system-x86_64 -machine pc -cpu max)
    triplet=x86_64-linux-gnu
    console=ttyS0
    status_port=/dev/ttyS1 data_port=/dev/ttyS2 channel_modules=
    # Uncompressed from the package's vmlinuz: boots in a third of the time.
    kernel_image=vmlinux
    # The name tests/system reads too.
    kernel_pointer=$vm_cache/kernel
    ;;
arm64)
    qemu_package="qemu-system-arm"
    # pauth-impdef: the kernel signs every return address, and QEMU's own
    # signing algorithm is far cheaper to emulate than the architected one.
    qemu=(qemu-system-aarch64 -machine virt -cpu "max,pauth-impdef=on")
    triplet=aarch64-linux-gnu
    console=ttyAMA0
    status_port=/dev/hvc0 data_port=/dev/hvc1 channel_modules="virtio_mmio virtio_console"
    # The package's vmlinuz is already an uncompressed Image.
    kernel_image=Image
    kernel_pointer=$vm_cache/kernel-arm64
    ;;
*)
    echo "tests/vm: no guest for architecture $vm_arch" >&2
    exit 2
    ;;
esac
# Where the bridge and the helpers built for the guest are, and the tree the
# guest's other programs and libraries come from: / for this machine's own
# architecture, else scripts/sysroot's.
vm_build_dir=$(arch_build_dir "$vm_arch")
guest_root=
if [ "$vm_arch" != "$host_arch" ]; then
    guest_root=$(cache_dir "quorvelle-drums-$vm_arch")/root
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
