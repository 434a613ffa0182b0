# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by bench/run and bench/sound after scripts/lib.sh: how the package's
# units run the bridge and the synth, read from the units themselves, so that
# the benchmarks follow whatever they say.
# shellcheck disable=SC2034 # for the scripts that source it
# shellcheck disable=SC2154 # top, build_dir: scripts/lib.sh

# How the headless unit runs the bridge, and what rtkit grants the user unit
# (SCHED_RR at the priority it asks, with SCHED_RESET_ON_FORK), in
# guest_bench's words.
unit=$top/dist/systemd/system/quorvelle-drums-headless.service.in
unit_sched=$(sed -n 's/^CPUSchedulingPolicy=//p' "$unit"):$(sed -n 's/^CPUSchedulingPriority=//p' "$unit")
# LimitRTTIME=SOFT:HARD, each in s or ms, as microseconds.
unit_rttime=$(sed -n 's/^LimitRTTIME=//p' "$unit" | awk -F: '{
    for (i = 1; i <= NF; i++) {
        v = $i + 0
        if ($i ~ /^[0-9]+ms$/) v *= 1000; else if ($i ~ /^[0-9]+s$/) v *= 1000000; else exit 1
        printf "%s%d", (i > 1 ? ":" : ""), v
    }
}')
rtkit_sched=rr:$(sed -n 's/.*MakeThreadRealtimeWithPID ttu "$$MAINPID" "$$MAINPID" \([0-9]*\).*/\1/p' \
    "$top/dist/systemd/user/quorvelle-drums.service.in"):reset-on-fork
case "$unit_sched $unit_rttime $rtkit_sched" in
[a-z]*:[0-9]*\ [0-9]*:[0-9]*\ rr:[0-9]*:reset-on-fork) ;;
*) echo "bench: cannot read the units' scheduling: $unit_sched $unit_rttime $rtkit_sched" >&2; exit 2 ;;
esac

# synth_unit_command DATADIR [NAME=VALUE...]: the headless synth unit's
# ExecStart=, as the build configured it (the synth's command filled in), with
# DATADIR for @qd_datadir@ and its Environment= values put in for ${NAME};
# NAME=VALUE arguments stand in for the unit's own values of those names.
synth_unit=$build_dir/systemd/system/quorvelle-drums-synth-headless.service.in
synth_unit_command() {
    local datadir=$1 cmd name value word
    shift
    declare -A env
    for word in $(sed -n 's/^Environment=//p' "$synth_unit") "$@"; do
        env[${word%%=*}]=${word#*=}
    done
    cmd=$(sed -n 's/^ExecStart=//p' "$synth_unit")
    cmd=${cmd//@qd_datadir@/$datadir}
    for name in "${!env[@]}"; do
        value=${env[$name]}
        cmd=${cmd//\$\{$name\}/$value}
    done
    case $cmd in
    *'${'* | *@* | '') echo "bench: cannot read $synth_unit's command: $cmd" >&2; return 2 ;;
    esac
    echo "$cmd"
}
# The synth unit's LimitRTPRIO=.
synth_unit_rtprio() {
    sed -n 's/^LimitRTPRIO=\([0-9][0-9]*\)$/\1/p' "$synth_unit"
}
