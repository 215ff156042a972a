#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build and once
# with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for variant in normal asan; do
  dir=build/$variant
  if [ "$variant" = asan ]; then
    # Unoptimised with line tables: the sanitizer build is a third quicker to
    # compile than at -O1, and its reports still name files and lines.  The
    # benchmarks are built once, by the normal variant.
    flags=(-DZARV_SANITIZE=ON -DZARV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -g1")
  else
    # -O1 builds a sixth faster than -O2 and still optimises.
    flags=(-DZARV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1")
  fi
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
done

# A build that includes this one with add_subdirectory must find its sources.
cmake -S tests/embed -B build/embed -G Ninja >/dev/null
cmake --build build/embed -j "$jobs" --target embed_check
build/embed/embed_check >/dev/null

# The whole program cross-built for Windows, its tests and the program
# itself run under Wine (its tool catalogue compared with the Linux one's).
bash scripts/test-windows.sh build/windows build/normal/zarv-host
