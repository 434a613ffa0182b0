# SPDX-License-Identifier: MIT
# The drum kits the bridge plays, in the order it tries them: each one's name and
# the ID_SERIAL that udev gives its USB device (the vendor and product strings,
# and the serial where only one unit is meant, with blanks and commas made "_"),
# which names its link, /dev/input/by-id/usb-<ID_SERIAL>-joystick.  Everything
# that names a kit is made from this list: the bridge's device paths, the units'
# conditions, the udev rules and the postinst.
set(qd_kits
  "Harmonix Drum Controller for Nintendo Wii|Licensed_by_Nintendo_of_America_Harmonix_Drum_Controller_for_Nintendo_Wii"
  "Mad Catz Portable Drum Kit|Mad_Catz__Inc._Mad_Catz_Portable_Drum_Kit_0B99765A"
)

set(qd_kit_links "")
set(qd_kit_paths_c "")          # src: the initialiser of the device paths
set(qd_kit_conditions "")       # units: a kit's link there is what they start for
set(qd_kit_udev_matches "")     # udev: the kits' USB devices
foreach(kit IN LISTS qd_kits)
  string(REPLACE "|" ";" kit "${kit}")
  list(GET kit 0 name)
  list(GET kit 1 serial)
  set(link "/dev/input/by-id/usb-${serial}-joystick")
  list(APPEND qd_kit_links "${link}")
  string(APPEND qd_kit_paths_c "    \"${link}\", /* ${name} */ \\\n")
  string(APPEND qd_kit_conditions "ConditionPathExists=|${link}\n")
  string(APPEND qd_kit_udev_matches "ENV{ID_SERIAL}==\"${serial}\", GOTO=\"quorvelle_drums_controller\"\n")
endforeach()
string(STRIP "${qd_kit_conditions}" qd_kit_conditions)
string(STRIP "${qd_kit_udev_matches}" qd_kit_udev_matches)
list(JOIN qd_kit_links " " qd_kit_links_sh)   # the links as shell words: none has a blank
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS cmake/kits.cmake)

configure_file(src/kits.h.in kits.h @ONLY)
