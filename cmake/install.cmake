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

# dist/ is laid out by where each file goes: systemd/user/ and systemd/system/
# hold the units of each manager, udev/ the rules, fluidsynth/ the synth's
# commands, man/ the page, debian/ the package's scripts and papers.

# Compressed the Debian way (no name or time stamp), which man reads anywhere.
# The page lists the kits from cmake/kits.cmake.
configure_file(dist/man/quorvelle-drums.1.in quorvelle-drums.1 @ONLY)
add_custom_command(OUTPUT quorvelle-drums.1.gz changelog.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums.1 > quorvelle-drums.1.gz
  COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/dist/debian/changelog > changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums.1 dist/debian/changelog)
add_custom_target(quorvelle-drums-docs ALL DEPENDS quorvelle-drums.1.gz changelog.gz)

install(TARGETS quorvelle-drums RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvelle-drums-connect RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvelle-drums)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelle-drums.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvelle-drums)
configure_file(dist/udev/70-quorvelle-drums.rules.in 70-quorvelle-drums.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-quorvelle-drums.rules DESTINATION ${QD_UDEV_RULES_DIR})
install(FILES dist/fluidsynth/drum-kit.fluidsynth DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvelle-drums)

# The sandbox every service of ours runs in, dist/systemd/sandbox.conf, goes
# into each unit where it says @qd_sandbox@, less the file's own header (up
# to its first blank line).  Pasted, not a drop-in: the lines a unit puts
# after it to loosen it for that service must come after it, and systemd
# reads every drop-in after the unit itself.
file(READ dist/systemd/sandbox.conf qd_sandbox)
string(FIND "${qd_sandbox}" "\n\n" header_end)
if(header_end LESS 0)
  message(FATAL_ERROR "dist/systemd/sandbox.conf: no blank line after its header")
endif()
string(SUBSTRING "${qd_sandbox}" ${header_end} -1 qd_sandbox)
string(STRIP "${qd_sandbox}" qd_sandbox)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS dist/systemd/sandbox.conf)

# The units name the programs by their full paths, which are only known at
# install time: cpack installs under its own prefix, not the one configured
# here.  So everything else is filled in now and the paths at install.
set(qd_bindir "@qd_bindir@")
set(qd_libexecdir "@qd_libexecdir@")
set(qd_datadir "@qd_datadir@")
# The drum synth companion's FluidSynth, both scopes alike but for the sound
# output: bank select ignored (see dist/fluidsynth/drum-kit.fluidsynth),
# Debian's General MIDI soundfont, named "FLUID Synth (drums)".
set(qd_synth_command "/usr/bin/fluidsynth -m alsa_seq -r 48000 -o synth.midi-bank-select=gm -o midi.alsa_seq.id=drums -f @qd_datadir@/quorvelle-drums/drum-kit.fluidsynth /usr/share/sounds/sf2/default-GM.sf2")
# Each manager's units, as dist/systemd/<manager>/ holds them: a .in is filled
# in, anything else installed as it is.
set(qd_units_made "")
foreach(manager user system)
  file(GLOB units LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/dist/systemd/${manager}
    CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dist/systemd/${manager}/*.service*
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/systemd/${manager}/*.socket*)
  set(qd_${manager}_unit_files "")
  foreach(u ${units})
    if(u MATCHES "^(.*)\\.in$")
      configure_file(dist/systemd/${manager}/${u} systemd/${manager}/${u} @ONLY)
      list(APPEND qd_units_made systemd/${manager}/${CMAKE_MATCH_1})
      list(APPEND qd_${manager}_unit_files ${CMAKE_CURRENT_BINARY_DIR}/systemd/${manager}/${CMAKE_MATCH_1})
    else()
      list(APPEND qd_${manager}_unit_files dist/systemd/${manager}/${u})
    endif()
  endforeach()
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
  foreach(u ${qd_units_made})
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/\${u}.in\" \"${CMAKE_CURRENT_BINARY_DIR}/\${u}\" @ONLY)
  endforeach()
")
install(FILES ${qd_user_unit_files} DESTINATION ${QD_SYSTEMD_USER_UNIT_DIR})
install(FILES ${qd_system_unit_files} DESTINATION ${QD_SYSTEMD_SYSTEM_UNIT_DIR})
install(FILES dist/systemd/user/fluidsynth.service.d/quorvelle-drums-headless.conf
  DESTINATION ${QD_SYSTEMD_USER_UNIT_DIR}/fluidsynth.service.d)
