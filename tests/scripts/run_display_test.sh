#!/usr/bin/env bash
# scripts/run without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY set, or set empty):
#   - it says that the programs need one (DISPLAY or WAYLAND_DISPLAY) and that scripts/test and
#     scripts/screenshots need none, and exits 1, with or without --demo, --conversion or --build,
#     before it runs setup, cmake or ninja, makes a build folder or starts a program;
#   - where a Qt platform is named, by QT_QPA_PLATFORM or by -platform (or --platform) among the
#     program's options, it goes on: it builds (without --build) and starts the program of the
#     build folder with the options given (with --build);
#   - --help still prints the options and exits 0.
# The script runs from a copy of the tree's scripts whose setup, a cmake and ninja found first on
# the PATH, and the programs of a build folder made here, only record that they were called.
#   run_display_test.sh <source folder>
set -uo pipefail
root=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
mkdir -p "$copy/scripts" "$copy/bin" "$copy/made/apps/utility" "$copy/made/apps/conversion"
cp "$root/scripts/run" "$copy/scripts/run"
for stub in scripts/setup bin/cmake bin/ninja made/apps/utility/varnel-utility \
    made/apps/conversion/varnel-preset-conversion; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\n' "$stub" "$copy" >"$copy/$stub"
    chmod +x "$copy/$stub"
done
export PATH="$copy/bin:$PATH"
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# Runs the copy of scripts/run with the environment's assignments and the script's arguments, no
# graphical session and no Qt platform otherwise: sets status, out (what it printed, as one line)
# and called (what it ran). The build folder of an earlier run is removed first.
run() {  # [NAME=VALUE...] -- arguments...
    local settings=()
    while [[ "$1" != -- ]]; do
        settings+=("$1")
        shift
    done
    shift
    rm -rf "$copy/called" "$copy/build"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${settings[@]}" "$copy/scripts/run" "$@" \
        >"$copy/out" 2>&1 </dev/null
    status=$?
    out=$(tr -s ' \n' '  ' <"$copy/out")
    called=$(cat "$copy/called" 2>/dev/null)
}

# ---- Refused: nothing set, or set empty ----------------------------------------------------------
refusals=(
    "-- "
    "-- --demo"
    "-- --conversion"
    "-- --conversion --demo"
    "-- --build $copy/made"
    "DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= -- "
    "-- --build $copy/made -- -platformtheme gtk3"
)
for refusal in "${refusals[@]}"; do
    read -ra words <<<"$refusal"
    run "${words[@]}"
    what="'scripts/run ${refusal#*-- }' without a graphical session"
    [[ $status -eq 1 ]] || fail "$what exited with status $status, not 1"
    for phrase in "graphical session" DISPLAY WAYLAND_DISPLAY "scripts/test and scripts/screenshots need no"; do
        [[ "$out" == *"$phrase"* ]] || fail "$what does not say '$phrase': $out"
    done
    [[ -z "$called" ]] || fail "$what ran: $called"
    [[ ! -e "$copy/build" ]] || fail "$what made a build folder"
done

# ---- A Qt platform named: it goes on ----------------------------------------------------------------
run QT_QPA_PLATFORM=offscreen -- --build "$copy/made"
[[ $status -eq 0 && "$called" == "made/apps/utility/varnel-utility " ]] ||
    fail "with QT_QPA_PLATFORM=offscreen, scripts/run --build did not start the program (status $status; ran: $called; said: $out)"
for option in -platform --platform; do
    run -- --build "$copy/made" --conversion "$option" offscreen
    [[ $status -eq 0 && "$called" == "made/apps/conversion/varnel-preset-conversion $option offscreen" ]] ||
        fail "with $option offscreen, scripts/run did not start the program with it (status $status; ran: $called; said: $out)"
done
# Without --build it installs and builds first: the stubs build nothing, so the start that follows
# fails, after setup, cmake and ninja ran.
run QT_QPA_PLATFORM=offscreen --
for step in scripts/setup bin/cmake bin/ninja; do
    [[ "$called" == *"$step "* ]] || fail "with QT_QPA_PLATFORM=offscreen, scripts/run did not run $step (ran: $called)"
done
[[ "$out" != *"graphical session"* ]] || fail "with QT_QPA_PLATFORM=offscreen, scripts/run said: $out"

# ---- --help needs no graphical session ------------------------------------------------------------
for option in --help -h; do
    run -- "$option"
    [[ $status -eq 0 && "$out" == "usage: scripts/run "* && -z "$called" ]] ||
        fail "scripts/run $option without a graphical session: status $status, ran '$called', said: $out"
done

if [[ $failed -ne 0 ]]; then
    exit 1
fi
echo "scripts/run without a graphical session refused to start before any setup or build, unless a Qt platform was named"
