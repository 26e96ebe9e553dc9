#!/usr/bin/env bash
# One Varnel program at a time, in one private network namespace with the simulated mixer and
# demo-mode programs (Connect pressed by --connect-when-found):
#   - while another program (socat) holds the guard's name and answers "Varnel Utility", a Varnel
#     Utility is refused as below, naming socat's process and no Varnel program;
#   - Varnel Utility finds the mixer and connects;
#   - a second Varnel Utility, and a Varnel Preset Conversion, started beside it, hold no search
#     socket and no connection to the mixer, and the mixer sees no second connection; each says
#     on stderr that Varnel Utility (its process) is already running and must be closed first,
#     shows its alert, and ends with status 1 once Return is pressed on that alert;
#   - once Varnel Utility is killed outright (SIGKILL: nothing of its own runs at its end), the
#     conversion started next searches, finds the mixer and connects, and a Varnel Utility started
#     beside it is refused, naming Varnel Preset Conversion.
# The refused copies show their windows through Qt's VNC platform, on a port of the namespace, so
# that the test presses Return on the alert as a person at that display would
# (tests/scripts/vnc_key.py); the others run in the offscreen platform.
# Exits 77 (skipped) where no private network namespace can be made.
#   one_program_test.sh <source folder> <build folder>
set -uo pipefail
root=$1
build=$(cd "$2" && pwd)

if [[ "${ONE_PROGRAM_TEST_INSIDE:-}" != 1 ]]; then
    # Root makes the namespace directly; anyone else inside a user namespace of their own.
    if [[ $(id -u) -eq 0 ]]; then netns=(unshare -n); else netns=(unshare -rn); fi
    if ! why=$("${netns[@]}" ip link set lo up 2>&1); then
        echo "skipped: cannot make a private network namespace (${netns[*]}: $why)"
        exit 77
    fi
    ONE_PROGRAM_TEST_INSIDE=1 exec "${netns[@]}" bash "$0" "$@"
fi

# ---- inside the namespace: only loopback, no other program of the machine ----------------------
ip link set lo up || exit 1
export QT_QPA_PLATFORM=offscreen
utility=$build/apps/utility/varnel-utility
conversion=$build/apps/conversion/varnel-preset-conversion
logs=$(mktemp -d)
failed=0
started=()
fail() {
    echo "FAIL: $*"
    failed=1
}
finish() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$logs"
}
trap finish EXIT

# Starts a program with its output in a log; its process number in $pid. It dies with this shell.
start() {  # log, command...
    local log=$1
    shift
    setpriv --pdeathsig KILL "$@" >"$log" 2>&1 &
    pid=$!
    started+=("$pid")
}

alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [[ -n "$state" && "$state" != Z ]]
}

# Waits (at most 60 s) until the log has a line matching the extended pattern.
wait_for() {  # log, pattern
    local i
    for ((i = 0; i < 600; i++)); do
        grep -qE -- "$2" "$1" && return 0
        sleep 0.1
    done
    fail "no line matching '$2' in $1:"
    cat "$1"
    return 1
}

# The inodes of the sockets a process holds.
socket_inodes() {  # pid
    local fd target
    for fd in /proc/"$1"/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        [[ "$target" == "socket:["*"]" ]] && echo "${target//[^0-9]/}"
    done
}

# Whether the process holds a socket of the namespace's tables (udp, tcp, ...) whose port in the
# column (2: local, 3: remote) is one of the ports (hex, as the tables write them; "" for any).
holds() {  # pid, column, ports, tables...
    local pid=$1 column=$2 ports=$3
    shift 3
    local table inodes
    inodes=$(for table in "$@"; do
        awk -v column="$column" -v ports=" $ports " 'NR > 1 {
            n = split($column, address, ":")
            if (ports == "  " || index(ports, " " address[n] " ")) print $10
        }' "/proc/$pid/net/$table"
    done)
    [[ -n "$inodes" ]] && grep -qxF -f <(echo "$inodes") <(socket_inodes "$pid")
}

# The search sockets: UDP ports 48899, 48888 and 8000. The mixer's link: TCP port 5000.
searches() { holds "$1" 2 "BF03" udp udp6; }
holds_any_udp() { holds "$1" 2 "" udp udp6; }
connected_to_mixer() { holds "$1" 3 "1388" tcp tcp6; }

# Starts a copy of a program beside the running one, its windows on the VNC display of the port.
declare -A copies
start_copy() {  # name, program, vnc port
    start "$logs/$1.log" env QT_QPA_PLATFORM="vnc:port=$3" LSAN_OPTIONS="suppressions=$logs/qvnc.supp" \
        "$2" --demo --connect-when-found
    copies[$1]="$pid $3"
}

# The refusal beside a running Varnel program, as an extended pattern.
running() {  # the program's name, its process number
    echo "Another Varnel program, $1 \\(process $2\\), is already running\\. Only one Varnel program at a time can \
search for the mixer and talk to it: close $1 first, then start this one again\\.\$"
}

# Checks that the copy is refused: no search socket, no connection, a stderr line that says the
# refusal (the extended pattern), its alert closed with Return, status 1.
expect_refused() {  # name, the refusal, connections the mixer had
    local name=$1 refusal=$2 connections=$3 copy port
    read -r copy port <<<"${copies[$name]}"
    local log=$logs/$name.log
    wait_for "$log" "^[a-z-]+: $refusal" || return
    [[ $(grep -c "one Varnel program at a time" "$log") -eq 1 ]] || fail "$name: the refusal is not one line"
    ! holds_any_udp "$copy" || fail "$name holds a UDP socket: $(ls -l /proc/"$copy"/fd)"
    ! connected_to_mixer "$copy" || fail "$name is connected to the mixer"
    # The alert is up: Return closes it. Pressed until the program ends, as a key pressed before
    # its alert shows reaches no window.
    local i=0
    while alive "$copy" && ((i++ < 300)); do
        python3 "$root/tests/scripts/vnc_key.py" "$port" 2>/dev/null
        alive "$copy" && sleep 0.1
    done
    if alive "$copy"; then
        fail "$name did not end when Return was pressed on its alert"
        kill -KILL "$copy"
    fi
    wait "$copy"
    local status=$?
    [[ $status -eq 1 ]] || fail "$name ended with status $status, not 1"
    [[ $(grep -c "^mixer-sim: connection" "$logs/sim.log") -eq $connections ]] ||
        fail "$name: the mixer had another connection: $(grep "^mixer-sim: connection" "$logs/sim.log")"
}

# Qt's VNC platform leaves its screen's buffers to the end of the process: under
# AddressSanitizer, the leak check leaves out what that plugin allocated.
echo "leak:libqvnc.so" >"$logs/qvnc.supp"

start "$logs/sim.log" "$build/tests/simfront/mixer-sim"
wait_for "$logs/sim.log" "^mixer-sim: search on " || exit 1

# ---- another program holds the guard's name and says it is Varnel Utility ----------------------
start "$logs/squatter.log" socat ABSTRACT-LISTEN:varnel-mixer-link,fork SYSTEM:'printf "Varnel Utility"'
squatter=$pid
for ((i = 0; i < 600; i++)); do
    grep -q " @varnel-mixer-link$" /proc/net/unix && break
    sleep 0.1
done
grep -q " @varnel-mixer-link$" /proc/net/unix || fail "socat does not hold the guard's name: $(cat "$logs/squatter.log")"
start_copy utility-beside-squatter "$utility" 5900
expect_refused utility-beside-squatter "Process $squatter \(socat\) holds the lock that lets one Varnel program at a \
time search for the mixer and talk to it\. Close that program first, then start this one again\.$" 0
! grep -q "Varnel Utility" "$logs/utility-beside-squatter.log" ||
    fail "the copy beside socat says Varnel Utility runs: $(cat "$logs/utility-beside-squatter.log")"
kill -KILL "$squatter"
wait "$squatter" 2>/dev/null

# ---- Varnel Utility runs; a second one and the conversion are refused ---------------------------
start "$logs/first.log" "$utility" --demo --connect-when-found
first=$pid
if wait_for "$logs/sim.log" "^mixer-sim: first request on connection 1: command 0x18"; then
    searches "$first" || fail "the first Varnel Utility holds no search socket"
    start_copy second-utility "$utility" 5901
    start_copy conversion-beside-utility "$conversion" 5902
    expect_refused second-utility "$(running "Varnel Utility" "$first")" 1
    expect_refused conversion-beside-utility "$(running "Varnel Utility" "$first")" 1
fi

# ---- Varnel Utility killed outright: the conversion searches; a Varnel Utility beside it is not --
kill -KILL "$first"
wait "$first" 2>/dev/null
start "$logs/next.log" "$conversion" --demo --connect-when-found
next=$pid
if wait_for "$logs/sim.log" "^mixer-sim: first request on connection 2: command 0x2C"; then
    searches "$next" || fail "the conversion started after the kill holds no search socket"
    start_copy utility-beside-conversion "$utility" 5903
    expect_refused utility-beside-conversion "$(running "Varnel Preset Conversion" "$next")" 2
fi

if [[ $failed -ne 0 ]]; then
    for log in "$logs"/*.log; do
        echo "--- $(basename "$log")"
        tail -n 20 "$log"
    done
    exit 1
fi
echo "one Varnel program at a time searched and connected; the copies beside it said so and ended with 1"
