#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs "udevadm test" on a made-up USB joystick, in a mount namespace of its
# own (unshare -m) so that nothing reaches the real /sys, /dev or /run.
# Usage: udev_test.sh SHIM RULES_DIR NODE MANUFACTURER PRODUCT [SERIAL]
# RULES_DIR stands in for /etc/udev/rules.d; NODE is js0 or event0.
set -eu
shim=$1 rules=$2 node=$3 manufacturer=$4 product=$5 serial=${6:-}

mount -t tmpfs none /sys
mount -t tmpfs none /dev
mount -t tmpfs none /run
mount --bind "$rules" /etc/udev/rules.d
# Debian's own rules give every joystick uaccess: hide them, so that what we
# see is what our rules do.
: > /run/empty.rules
mount --bind /run/empty.rules /usr/lib/udev/rules.d/70-uaccess.rules

mkdir -p /sys/bus/usb /sys/bus/hid /sys/class/input
usb=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
mkdir -p $usb
printf 'DEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=1234/5678/100\nMAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\n' >$usb/uevent
ln -s /sys/bus/usb $usb/subsystem
echo 1234 >$usb/idVendor
echo 5678 >$usb/idProduct
echo 0100 >$usb/bcdDevice
printf '%s\n' "$manufacturer" >$usb/manufacturer
printf '%s\n' "$product" >$usb/product
[ -z "$serial" ] || printf '%s\n' "$serial" >$usb/serial

intf=$usb/1-1:1.0
mkdir -p $intf
printf 'DEVTYPE=usb_interface\nDRIVER=usbhid\nINTERFACE=3/0/0\n' >$intf/uevent
ln -s /sys/bus/usb $intf/subsystem
echo 03 >$intf/bInterfaceClass
echo 00 >$intf/bInterfaceSubClass
echo 00 >$intf/bInterfaceProtocol
echo 00 >$intf/bInterfaceNumber

hid=$intf/0003:1234:5678.0001
mkdir -p $hid
echo DRIVER=hid-generic >$hid/uevent
ln -s /sys/bus/hid $hid/subsystem

# Buttons and two axes: what input_id calls a joystick.
input=$hid/input/input5
mkdir -p $input/id $input/capabilities
printf 'PRODUCT=3/1234/5678/100\nNAME="%s"\n' "$product" >$input/uevent
ln -s /sys/class/input $input/subsystem
printf '%s\n' "$product" >$input/name
echo 0003 >$input/id/bustype
echo b >$input/capabilities/ev
echo 3 >$input/capabilities/abs
echo 0 >$input/capabilities/rel
echo '1ff00000000 0 0 0 0' >$input/capabilities/key
echo 0 >$input/properties

case $node in
js*) minor=0 ;;
*) minor=64 ;;
esac
mkdir -p "$input/$node"
printf 'MAJOR=13\nMINOR=%s\nDEVNAME=input/%s\n' "$minor" "$node" >"$input/$node/uevent"
ln -s /sys/class/input "$input/$node/subsystem"

LD_PRELOAD=$shim udevadm test --action=add "$input/$node"
