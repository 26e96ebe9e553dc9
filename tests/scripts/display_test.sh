#!/usr/bin/env bash
# Both programs where the display the environment names cannot be opened, no Qt platform named:
#   - DISPLAY names a display where no X server runs: each program, started directly and through
#     scripts/run --demo, says that it cannot open that display, naming it, and exits 1, without
#     Qt's advice to reinstall the program and without aborting;
#   - DISPLAY not set and WAYLAND_DISPLAY naming a Wayland display where no compositor runs, in a
#     Wayland session: the same, naming the Wayland display (and, where Qt's Wayland platform is
#     not installed, saying so).
# No X server or compositor is needed: the display numbers and names are ones where none runs.
# Each program runs in a private network namespace that has only loopback, where nothing reaches
# the machine's network; scripts/run --demo makes its own.
# Exits 77 (skipped) where no private network namespace can be made.
#   display_test.sh <source folder> <build folder>
set -uo pipefail
root=$1
build=$(cd "$2" && pwd)

# Root makes the namespace directly; anyone else inside a user namespace of their own.
if [[ $(id -u) -eq 0 ]]; then netns=(unshare -n); else netns=(unshare -rn); fi
if ! why=$("${netns[@]}" ip link set lo up 2>&1); then
    echo "skipped: cannot make a private network namespace (${netns[*]}: $why)"
    exit 77
fi

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# An X display number where no X server runs: no socket and no lock of an X server for it. (The
# abstract sockets an X server also listens on belong to the network namespace, and the private
# one has none.)
number=99
while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do number=$((number + 1)); done
# A Wayland display where no compositor runs: a name in a runtime folder of the test's own.
wayland=wayland-varnel-test

# Runs the command with only the environment's assignments naming a display, and nothing else of
# the session: sets status and out (what it printed, as one line).
run() {  # NAME=VALUE... command...
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE XDG_RUNTIME_DIR="$runtime" "$@" \
        >"$runtime/out" 2>&1 </dev/null
    status=$?
    out=$(tr -s ' \n' '  ' <"$runtime/out")
}

# Expects the start to have ended with 1, saying in words that it cannot open the display named.
expect_said() {  # what was started, what it must say
    [[ $status -eq 1 ]] || fail "$1 exited with status $status, not 1: $out"
    [[ "$out" == *cannot*"$2"* ]] || fail "$1 does not say that it cannot open $2: $out"
    [[ "$out" != *Reinstalling* && "$out" != *Aborted* ]] || fail "$1 said: $out"
}

cases=(
    "DISPLAY=:$number|the display \":$number\""
    "WAYLAND_DISPLAY=$wayland XDG_SESSION_TYPE=wayland|the Wayland display \"$wayland\""
)
for case in "${cases[@]}"; do
    read -ra settings <<<"${case%%|*}"
    said=${case#*|}
    for program in apps/utility/varnel-utility apps/conversion/varnel-preset-conversion; do
        run "${settings[@]}" "${netns[@]}" sh -c 'ip link set lo up && exec "$0"' "$build/$program"
        expect_said "${program##*/} with ${settings[*]}" "$said"
    done
done

for which in "" --conversion; do
    run "DISPLAY=:$number" "$root/scripts/run" --build "$build" ${which:+"$which"} --demo
    expect_said "scripts/run${which:+ $which} --demo with DISPLAY=:$number" "the display \":$number\""
done

if [[ $failed -ne 0 ]]; then
    exit 1
fi
echo "both programs said which display they could not open, and exited 1"
