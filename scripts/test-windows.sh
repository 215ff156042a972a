#!/usr/bin/env bash
# Cross-builds the whole program for Windows with mingw-w64 into the Windows
# install layout (<build>/install: resources\host\zarv-host.exe with its
# prompt files, bin\zarv.cmd), then under Wine, headless, in a Wine prefix of
# the build folder: every test program whose subject Wine can run (ctest, one
# entry per program) and the smoke test of zarv-host.exe itself
# (tests/windows/smoke.py).
# Usage: scripts/test-windows.sh [build folder [Linux zarv-host]]
#
# The Linux program, when given (the test command passes the normal build's),
# is the one whose tool catalogue the Windows program must equal.  The run
# has a time limit (ZARV_WINE_TIMEOUT seconds for the tests, 900 unless set; about 80 s here):
# a run that hangs ends with exit code 124, a message, and every process of
# the prefix ended.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath -m "${1:-$ROOT/build/windows}")"
LINUX_HOST="${2:-}"
JOBS="${JOBS:-$(nproc)}"
started=$SECONDS

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DZARV_BENCH=OFF -DZARV_TESTS=ON >/dev/null
cmake --build "$BUILD" --target zarv-host zarv_win_tests -j"$JOBS"
built=$SECONDS

export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY
mkdir -p "$WINEPREFIX"
LIMIT="${ZARV_WINE_TIMEOUT:-900}"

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
trap end_prefix EXIT

# The first start makes the prefix (before two tests could both try); later
# ones reuse it.
timeout 300 wine "$BUILD/install/resources/host/zarv-host.exe" --version >/dev/null 2>&1 || true

echo "Tests skipped under Wine (tests/windows/skips.txt):"
grep -v '^#' "$ROOT/tests/windows/skips.txt" | sed 's/^\([^ ]*\) \([^ ]*\) \(.*\)/  \1 \2: \3/'

# One program at a time: the pseudo-console tests hung under Wine while
# another program ran beside them; the whole run takes under two minutes.
status=0
(cd "$BUILD" && timeout --foreground --kill-after=10 "$LIMIT" \
  ctest --timeout 300 --output-on-failure) || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "test-windows.sh: the Windows tests did not finish within $LIMIT s under Wine (ZARV_WINE_TIMEOUT); ending the processes of $WINEPREFIX." >&2
  exit 124
fi

smoke=0
timeout --kill-after=10 600 /usr/bin/python3 "$ROOT/tests/windows/smoke.py" "$BUILD/install" "$LINUX_HOST" || smoke=$?
echo "test-windows.sh: build $((built - started)) s, tests under Wine $((SECONDS - built)) s."
[ "$status" -ne 0 ] && exit "$status"
exit "$smoke"
