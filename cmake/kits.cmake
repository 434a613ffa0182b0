# SPDX-License-Identifier: MIT
# The drum kits the bridge plays, in the order it tries them: each one's name and
# the ID_SERIAL that udev gives its USB device (the vendor and product strings,
# and the serial where only one unit is meant, with blanks and commas made "_"),
# which names its link, /dev/input/by-id/usb-<ID_SERIAL>-joystick.  Everything
# that names a kit is made from this list: the bridge's device paths, the units'
# conditions, the udev rules, the postinst, the man page and the package's
# Description.
set(qd_kits
  "Harmonix Drum Controller for Nintendo Wii|Licensed_by_Nintendo_of_America_Harmonix_Drum_Controller_for_Nintendo_Wii"
  "Mad Catz Portable Drum Kit|Mad_Catz__Inc._Mad_Catz_Portable_Drum_Kit_0B99765A"
)

set(qd_kit_links "")
set(qd_kit_paths_c "")          # src: the initialiser of the device paths
set(qd_kit_conditions "")       # units: a kit's link there is what they start for
set(qd_kit_udev_matches "")     # udev: the kits' USB devices
set(qd_kit_man_list "")         # man page: each kit's name and link, numbered
set(qd_kit_description "")      # the package's Description: the kits' names, shown as they are
# A link too long for the man page's example block, some 55 columns wide, is
# broken after a "_", and goes on indented.
set(qd_man_columns 55)
set(number 0)
foreach(kit IN LISTS qd_kits)
  string(REPLACE "|" ";" kit "${kit}")
  list(GET kit 0 name)
  list(GET kit 1 serial)
  set(link "/dev/input/by-id/usb-${serial}-joystick")
  list(APPEND qd_kit_links "${link}")
  string(APPEND qd_kit_paths_c "    \"${link}\", /* ${name} */ \\\n")
  string(APPEND qd_kit_conditions "ConditionPathExists=|${link}\n")
  string(APPEND qd_kit_udev_matches "ENV{ID_SERIAL}==\"${serial}\", GOTO=\"quorvelle_drums_controller\"\n")
  string(APPEND qd_kit_description " * ${name}\n")
  set(rest "${link}")
  set(lines "")
  set(width ${qd_man_columns})
  string(LENGTH "${rest}" length)
  while(length GREATER width)
    string(SUBSTRING "${rest}" 0 ${width} head)
    string(FIND "${head}" "_" at REVERSE)
    if(at LESS 0)
      break()
    endif()
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${rest}" 0 ${at} line)
    string(APPEND lines "${line}\n  ")
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(LENGTH "${rest}" length)
    math(EXPR width "${qd_man_columns} - 2")
  endwhile()
  string(APPEND lines "${rest}")
  math(EXPR number "${number} + 1")
  string(APPEND qd_kit_man_list ".IP ${number}. 4\n${name}:\n.RS\n.EX\n${lines}\n.EE\n.RE\n")
endforeach()
string(STRIP "${qd_kit_conditions}" qd_kit_conditions)
string(STRIP "${qd_kit_udev_matches}" qd_kit_udev_matches)
string(REPLACE "-" "\\-" qd_kit_man_list "${qd_kit_man_list}")   # roff's minus, as man pages spell it
string(STRIP "${qd_kit_man_list}" qd_kit_man_list)
string(REGEX REPLACE "\n$" "" qd_kit_description "${qd_kit_description}")
list(JOIN qd_kit_links " " qd_kit_links_sh)   # the links as shell words: none has a blank
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS cmake/kits.cmake)

configure_file(src/kits.h.in kits.h @ONLY)
