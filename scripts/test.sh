#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build and once with
# the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for variant in normal asan; do
  dir=build/$variant
  flags=(-DZARV_SANITIZE=OFF)
  [ "$variant" = asan ] && flags=(-DZARV_SANITIZE=ON)
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
done
