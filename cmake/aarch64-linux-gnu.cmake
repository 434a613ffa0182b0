# SPDX-License-Identifier: MIT
# Cross-building for 64-bit ARM (Debian's arm64) with Debian's own cross
# compilers (g++-aarch64-linux-gnu, gcc-aarch64-linux-gnu), which bring the C
# library's headers and libraries.  alsa-lib comes from arm64 packages unpacked
# into QD_SYSROOT (scripts/sysroot arm64 libasound2-dev prints one):
#
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DQD_SYSROOT=DIR
#
# On an arm64 machine none of this is needed: the plain build is the arm64 build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Given once on the command line; the environment carries it into try_compile.
if(QD_SYSROOT)
  set(ENV{QD_SYSROOT} "${QD_SYSROOT}")
else()
  set(QD_SYSROOT "$ENV{QD_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${QD_SYSROOT}/usr/include/alsa")
  message(FATAL_ERROR "QD_SYSROOT (${QD_SYSROOT}) has no arm64 alsa-lib: scripts/sysroot arm64 libasound2-dev makes one")
endif()

# Headers and libraries from the arm64 trees only, programs from the host.
set(CMAKE_FIND_ROOT_PATH "${QD_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the arm64 packages' .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${QD_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QD_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QD_SYSROOT}")
