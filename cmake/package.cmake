# SPDX-License-Identifier: MIT
# The Debian package, made by cpack from what cmake/install.cmake installs.
# scripts/package builds it the way Debian builds its own: hardening flags, and
# SOURCE_DATE_EPOCH from dist/debian/changelog so that the same tree gives the same bytes.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvelle-drums)
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "Quorvelle Drums developers <drums@quorvelle.example>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play a USB drum game controller as MIDI")
# The controllers from cmake/kits.cmake, one a line, each shown as it is.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quorvelle Drums reads a USB drum game controller through the kernel's
joystick interface and sends every pad hit and release as a MIDI note on an
ALSA sequencer port, ready to connect to a synthesizer such as FluidSynth or
Hydrogen.  The controllers it plays:
${qd_kit_description}
.
It comes with a systemd user service and udev rules that start it for the
user at the seat when a kit is plugged in, and an opt-in system service for
machines where nobody logs in.
.
An opt-in drum synth companion, for a user or for a machine where nobody
logs in, plays the kit on FluidSynth with a General MIDI drum kit and keeps
the two connected; it needs the suggested fluidsynth and fluid-soundfont-gm.")
# Suggested, not recommended: apt installs recommendations by default, and
# Debian's fluidsynth starts a FluidSynth with a network shell for every user.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fluidsynth, fluid-soundfont-gm")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # A cross-build names its Debian architecture (arm64 for aarch64-linux-gnu).
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE qd_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT qd_deb_arch)
    message(FATAL_ERROR "dpkg-architecture (dpkg-dev) knows no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  # Depends from the target's own libraries: dpkg-shlibdeps finds them in the
  # cross-build's library folders (scripts/sysroot leaves their symbols files
  # there) and reads them with the target's objdump.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qd_deb_arch})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
  foreach(root ${CMAKE_FIND_ROOT_PATH})
    foreach(dir lib/${CMAKE_LIBRARY_ARCHITECTURE} usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
      if(IS_DIRECTORY ${root}/${dir})
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${root}/${dir})
      endif()
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cpack-cross.cmake "set(ENV{DEB_HOST_ARCH} ${qd_deb_arch})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-cross.cmake)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Stop every bridge before its binary goes, and leave nothing behind on purge.
configure_file(dist/debian/postinst.in postinst @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/postinst;${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/prerm;${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Install with DESTDIR, so the unit gets the real /usr path, not the staging one.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
include(CPack)
