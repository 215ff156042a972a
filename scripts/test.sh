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

# The fuzz targets: built with clang (libFuzzer) in a folder of their own and
# run for 20 s each over their seed corpus.  Unoptimised: a third less compile
# time, and a short run needs no speed.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DZARV_FUZZ=ON -DZARV_TESTS=OFF \
  -DZARV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -gline-tables-only" >/dev/null
cmake --build build/fuzz -j "$jobs" --target zarv_fuzz
bash tests/fuzz/run.sh build/fuzz 20

# A build that includes this one with add_subdirectory must find its sources.
cmake -S tests/embed -B build/embed -G Ninja >/dev/null
cmake --build build/embed -j "$jobs" --target embed_check
build/embed/embed_check >/dev/null

# The Windows operating-system layer, cross-built and run under Wine.
bash scripts/test-windows.sh build/windows
