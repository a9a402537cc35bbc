#!/usr/bin/env bash
# Usage: run_test.sh SOURCE_DIR
# scripts/run in a tree of its own: its set-up and CMake do nothing, and the "app" prints its arguments, so what
# the script hands over, or prints itself, is all there is to see.
set -euo pipefail
source=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$root/scripts" "$root/bin" "$root/build/default/bin" "$root/build/default/flintmoor"
cp "$source/scripts/run" "$root/scripts/run"
printf '#!/bin/sh\nexit 0\n' > "$root/scripts/setup"
printf '#!/bin/sh\nexit 0\n' > "$root/bin/cmake"
printf '#!/bin/sh\necho "tomery $*"\n' > "$root/build/default/bin/tomery"
printf '#!/bin/sh\necho "flintmoor $*"\n' > "$root/build/default/flintmoor/flintmoor"
chmod +x "$root/scripts/run" "$root/scripts/setup" "$root/bin/cmake" "$root/build/default/bin/tomery" \
  "$root/build/default/flintmoor/flintmoor"

# Runs the script without any display; checks its status and first line.
expect() {
  local first=$1 out status=0; shift
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH="$root/bin:$PATH" "$root/scripts/run" "$@" 2>&1) ||
    status=$?
  [ "$status" -eq 0 ] || fail "scripts/run $*: exit status $status"
  [ "$(head -1 <<< "$out")" = "$first" ] || fail "scripts/run $*: printed '$(head -1 <<< "$out")', not '$first'"
}

expect "tomery --help" --help
expect "tomery --version" --version
expect "tomery --data-dir /tmp/d --help" --data-dir /tmp/d --help
expect "flintmoor --help" flintmoor
# A launch that would open a window still says there is no display.
expect "Tomery is built, but this session has no graphical display to show its window."
expect "Tomery is built, but this session has no graphical display to show its window." --data-dir /tmp/d

[ "$failures" -eq 0 ] || exit 1
echo "scripts/run: all cases passed"
