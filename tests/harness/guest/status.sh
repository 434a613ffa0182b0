# shellcheck shell=dash
# shellcheck disable=SC2034 # for the scripts that source it
# SPDX-License-Identifier: MIT
# A scenario's exit status, in both guests and for both tiers (guest_lib.sh and
# run-scenario source this; the tiers' Python and CMake read it): 0 every check
# passed; failed, checks failed (the log says which and how many); skip, nothing
# here to test (ctest's SKIP_RETURN_CODE for the tiers too); broken, a fault of
# the harness, before the checks could tell anything.  None is a status the host
# scripts give of their own: 2 usage, 125 no status, 126 kernel panic.  A
# whole-system scenario that needs the machine to boot again exits with reboot.
status_failed=1
status_skip=77
status_broken=99
status_reboot=100
