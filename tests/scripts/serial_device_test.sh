#!/usr/bin/env bash
# The built programs on a serial line: each is started in Qt's offscreen platform with
# --serial-device on one end of a socat pseudo-terminal pair whose other end `mixer-sim --serial`
# answers, inside a network namespace without the network (not even loopback is up), so that the
# serial line is the only link. Varnel Utility runs without --demo, Varnel Preset Conversion with
# it (in demo mode the named device is the one serial device opened). For each:
#   - the simulator receives the search frame on the serial line;
#   - the program's trace names the device as found, and nothing was found on the network.
# A path that is not a terminal device is refused at start, with the reason.
# Exits 77 (skipped) where no private network namespace can be made.
#   serial_device_test.sh <build folder>
set -uo pipefail
build=$(cd "$1" && pwd)
export QT_QPA_PLATFORM=offscreen
sim=$build/tests/simfront/mixer-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# The private network namespace: root makes one directly; anyone else inside a user namespace of
# their own.
if [[ $(id -u) -eq 0 ]]; then
    netns=(unshare -n)
else
    netns=(unshare -rn)
fi
if ! why=$("${netns[@]}" true 2>&1); then
    echo "skipped: cannot make a private network namespace (${netns[*]}: $why)"
    exit 77
fi

# Runs the program on the pair's adapter end in the namespace until its trace says the device was
# found (at most 30 s), then ends it, the simulator and socat. Leaves in dir: trace.log (the
# program's standard error), sim.log, socat.log.
on_serial_line() {  # dir, program, program options...
    "${netns[@]}" sh -c '
        dir=$1 sim=$2 program=$3
        shift 3
        socat pty,raw,echo=0,link="$dir/adapter" pty,raw,echo=0,link="$dir/mixer" 2>"$dir/socat.log" &
        socat=$!
        i=0
        until [ -e "$dir/adapter" ] && [ -e "$dir/mixer" ]; do
            i=$((i + 1))
            [ $i -le 100 ] || { echo "socat made no pair" >&2; kill $socat; exit 1; }
            sleep 0.1
        done
        "$sim" --serial "$dir/mixer" 2>"$dir/sim.log" &
        simulator=$!
        "$program" --serial-device "$dir/adapter" "$@" 2>"$dir/trace.log" &
        started=$!
        i=0
        until grep -qF "found  device is :$dir/adapter" "$dir/trace.log"; do
            i=$((i + 1))
            kill -0 $started 2>/dev/null && [ $i -le 300 ] || break
            sleep 0.1
        done
        kill $started 2>/dev/null
        wait $started 2>/dev/null
        kill $simulator $socat
        wait $simulator $socat 2>/dev/null
    ' sh "$1" "$sim" "$2" "${@:3}"
}

check() {  # name, program, program options...
    local name=$1 dir=$work/$1
    mkdir "$dir"
    shift
    on_serial_line "$dir" "$@"
    grep -qF "found  device is :$dir/adapter" "$dir/trace.log" ||
        fail "$name: the trace does not name $dir/adapter as found"
    grep -qF "mixer-sim: first request on the serial line: command 0xF9" "$dir/sim.log" ||
        fail "$name: the simulator did not receive the search frame on the serial line"
    ! grep -qF "scaned ip is" "$dir/trace.log" || fail "$name: a mixer was found on the network"
    if [[ $failed -ne 0 ]]; then
        for log in trace sim socat; do
            echo "--- $name: $log.log"
            tail -n 20 "$dir/$log.log"
        done
    fi
}

check utility "$build/apps/utility/varnel-utility"
check conversion "$build/apps/conversion/varnel-preset-conversion" --demo

# Not a terminal device: refused at start with the reason, before any window or link.
for path in /dev/null "$work"; do
    "${netns[@]}" "$build/apps/utility/varnel-utility" --serial-device "$path" >"$work/refused.log" 2>&1
    status=$?
    [[ $status -eq 2 ]] || fail "--serial-device $path: exit status $status, not 2"
    grep -qF "varnel-utility: --serial-device $path is not a terminal device" "$work/refused.log" ||
        fail "--serial-device $path: no reason given: $(cat "$work/refused.log")"
done

[[ $failed -eq 0 ]] || exit 1
echo "both programs found the simulated mixer on the serial line"
