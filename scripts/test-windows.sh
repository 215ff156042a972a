#!/usr/bin/env bash
# Cross-builds the Windows operating-system layer and its tests with
# mingw-w64 and runs them under Wine, headless, in a Wine prefix of the
# build folder.  Usage: scripts/test-windows.sh [build folder [test options]]
#
# The run has a time limit (ZARV_WINE_TIMEOUT seconds, 300 unless set; the
# whole program takes well under a minute): a run that hangs ends with exit
# code 124, a message that names the test still running, and every process
# of the prefix ended.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build/windows}")"
[ $# -gt 0 ] && shift
JOBS="${JOBS:-$(nproc)}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DZARV_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target test_windows -j"$JOBS"

export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY
mkdir -p "$WINEPREFIX"
LIMIT="${ZARV_WINE_TIMEOUT:-300}"
LOG="$BUILD/test_windows.log"

# Ends every process of the prefix, also those that a crashed Wine server
# left behind without it (they would wait for it forever).
end_prefix() {
  wineserver -k 2>/dev/null || true
  local d pid
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    [ "$pid" = "$$" ] && continue
    if { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}

# The first start makes the prefix; later ones reuse it.  The output also
# goes to $LOG, which tells which test was running at a time-out.
exec 3> >(tee "$LOG")
tee_pid=$!
status=0
timeout --foreground --kill-after=10 "$LIMIT" wine "$BUILD/test_windows.exe" "$@" >&3 2>&3 3>&- || status=$?
exec 3>&-
# tee ends once no process holds the output any more (Wine's own services
# let go of it a few seconds after the run); the wait for it is bounded.
for _ in $(seq 100); do
  kill -0 "$tee_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  hung="$(awk '/^\[ RUN      \]/ { t = $4 } /^\[       OK \]|^\[  FAILED  \]|^\[  SKIPPED \]/ { t = "" } END { print t }' "$LOG")"
  echo "test-windows.sh: test_windows.exe did not finish within $LIMIT s under Wine (ZARV_WINE_TIMEOUT)${hung:+; the test still running: $hung}; ending the processes of $WINEPREFIX." >&2
  end_prefix
  exit 124
fi
exit "$status"
