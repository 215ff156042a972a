#!/usr/bin/env bash
# Cross-builds the Windows operating-system layer and its tests with
# mingw-w64 and runs them under Wine, headless, in a Wine prefix of the
# build folder.  Usage: scripts/test-windows.sh [build folder [test options]]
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
# The first start makes the prefix; later ones reuse it.
wine "$BUILD/test_windows.exe" "$@"
