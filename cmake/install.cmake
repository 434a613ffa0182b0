# SPDX-License-Identifier: MIT
# Installing: the bridge and the files in dist/, never anything under tests/.
include(GNUInstallDirs)
find_package(PkgConfig QUIET)

# Where systemd and udev look, as their pkg-config files say, taken relative to
# our prefix: a /usr install lands where Debian puts these files, and a
# /usr/local or DESTDIR install still needs no write access outside it.
function(qd_dir_from_pkg_config out module variable fallback)
  set(dir "${fallback}")
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(found ${module} ${variable})
    if(found)
      # A cross-build's pkg-config puts its sysroot in front; the target's own path follows it.
      if(NOT "$ENV{PKG_CONFIG_SYSROOT_DIR}" STREQUAL "")
        string(FIND "${found}" "$ENV{PKG_CONFIG_SYSROOT_DIR}/" at)
        if(at EQUAL 0)
          string(LENGTH "$ENV{PKG_CONFIG_SYSROOT_DIR}" length)
          string(SUBSTRING "${found}" ${length} -1 found)
        endif()
      endif()
      string(REGEX REPLACE "^(/usr)?/" "" dir "${found}")
    endif()
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
qd_dir_from_pkg_config(qd_unit_dir systemd systemduserunitdir lib/systemd/user)
qd_dir_from_pkg_config(qd_system_unit_dir systemd systemdsystemunitdir lib/systemd/system)
qd_dir_from_pkg_config(qd_udev_dir udev udevdir lib/udev)
set(QD_SYSTEMD_USER_UNIT_DIR "${qd_unit_dir}" CACHE STRING "systemd user units, relative to the prefix")
set(QD_SYSTEMD_SYSTEM_UNIT_DIR "${qd_system_unit_dir}" CACHE STRING "systemd system units, relative to the prefix")
set(QD_UDEV_RULES_DIR "${qd_udev_dir}/rules.d" CACHE STRING "udev rules, relative to the prefix")

# Compressed the Debian way (no name or time stamp), which man reads anywhere.
add_custom_command(OUTPUT quorvelle-drums.1.gz changelog.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/quorvelle-drums.1 > quorvelle-drums.1.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/changelog > changelog.gz
  DEPENDS dist/quorvelle-drums.1 dist/changelog)
add_custom_target(quorvelle-drums-docs ALL DEPENDS quorvelle-drums.1.gz changelog.gz)

install(TARGETS quorvelle-drums RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(dist/70-quorvelle-drums.rules.in 70-quorvelle-drums.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-quorvelle-drums.rules DESTINATION ${QD_UDEV_RULES_DIR})
install(FILES dist/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvelle-drums)

file(READ dist/sandbox.conf qd_hardening)
string(STRIP "${qd_hardening}" qd_hardening)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS dist/sandbox.conf)

# The units name the programs by their full paths, which are only known at
# install time: cpack installs under its own prefix, not the one configured
# here.  So everything else is filled in now and the paths at install.
set(qd_units quorvelle-drums.service quorvelle-drums-headless.service
  quorvelle-drums-synth.service quorvelle-drums-synth-headless.service
  quorvelle-drums-connect.service quorvelle-drums-connect-headless.service)
set(qd_bindir "@qd_bindir@")
set(qd_libexecdir "@qd_libexecdir@")
set(qd_datadir "@qd_datadir@")
# The drum synth companion's FluidSynth, both scopes alike but for the sound
# output: bank select ignored (see dist/drum-kit.fluidsynth), Debian's General
# MIDI soundfont, named "FLUID Synth (drums)".
set(qd_synth_command "/usr/bin/fluidsynth -m alsa_seq -r 48000 -o synth.midi-bank-select=gm -o midi.alsa_seq.id=drums -f @qd_datadir@/quorvelle-drums/drum-kit.fluidsynth /usr/share/sounds/sf2/default-GM.sf2")
foreach(u ${qd_units})
  configure_file(dist/${u}.in ${u}.in @ONLY)
endforeach()
install(CODE "
  set(qd_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(qd_libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(qd_datadir \"${CMAKE_INSTALL_DATADIR}\")
  foreach(dir qd_bindir qd_libexecdir qd_datadir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  foreach(u ${qd_units})
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/\${u}.in\" \"${CMAKE_CURRENT_BINARY_DIR}/\${u}\" @ONLY)
  endforeach()
")
install(TARGETS quorvelle-drums-connect RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvelle-drums)
install(FILES dist/drum-kit.fluidsynth DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvelle-drums)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums.service dist/quorvelle-drums-plug.service
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums-synth.service dist/quorvelle-drums-synth.socket
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums-connect.service
  DESTINATION ${QD_SYSTEMD_USER_UNIT_DIR})
install(FILES dist/fluidsynth-headless.conf RENAME quorvelle-drums-headless.conf
  DESTINATION ${QD_SYSTEMD_USER_UNIT_DIR}/fluidsynth.service.d)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums-headless.service
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums-synth-headless.service dist/quorvelle-drums-synth-headless.socket
  ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums-connect-headless.service
  DESTINATION ${QD_SYSTEMD_SYSTEM_UNIT_DIR})
