#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build and once
# with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each part's time in the log, so that a slow part shows where CI's time goes.
part_started=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - part_started)) s (total $SECONDS s)"
  part_started=$SECONDS
}

bash scripts/install-deps.sh
took "installing dependencies"
jobs=$(nproc)
for variant in normal asan; do
  dir=build/$variant
  if [ "$variant" = asan ]; then
    # Unoptimised with line tables: the sanitizer build is a third quicker to
    # compile than at -O1, and its reports still name files and lines.  The
    # benchmarks are built once, by the normal variant.
    flags=(-DZARV_SANITIZE=ON -DZARV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -g1")
    # Under the sanitizers only the tests of the code that runs threads and
    # processes, handles raw memory or parses input (CMakeLists.txt names
    # them): the git workflows built on it take most of the suite's time and
    # run in the normal build.
    targets=(--target zarv_sanitized_tests)
    labels=(-L '^sanitized$')
  else
    # -O1 builds a sixth faster than -O2 and still optimises.
    flags=(-DZARV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1")
    targets=()
    labels=()
  fi
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
  took "the $variant build"
  (cd "$dir" && ctest -j "$jobs" "${labels[@]}" --output-on-failure --timeout 300)
  took "the $variant tests"
done

# The fuzz targets: built with clang (libFuzzer) in a folder of their own and
# run for 20 s each over their seed corpus.  Unoptimised: a third less compile
# time, and a short run needs no speed.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DZARV_FUZZ=ON -DZARV_TESTS=OFF \
  -DZARV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -gline-tables-only" >/dev/null
cmake --build build/fuzz -j "$jobs" --target zarv_fuzz
bash tests/fuzz/run.sh build/fuzz 20
took "the fuzz targets"

# A build that includes this one with add_subdirectory must find its sources.
cmake -S tests/embed -B build/embed -G Ninja >/dev/null
cmake --build build/embed -j "$jobs" --target embed_check
build/embed/embed_check >/dev/null
took "the embedded build"

# The Windows operating-system layer, cross-built and run under Wine.
bash scripts/test-windows.sh build/windows
took "the Windows build and its tests"
