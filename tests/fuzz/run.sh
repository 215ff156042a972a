#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each over its seed
# corpus (tests/fuzz/corpus/<name>, only read), as many at once as there are
# cores.  New inputs go to a scratch corpus in the build folder; an input that
# breaks a target is kept in BUILD_DIR/fuzz-findings and fails the run: turn
# it into a regular test of the module it broke.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
findings="$build/fuzz-findings"
mkdir -p "$findings"

run_one() {
  local name=$1 build=$2 seconds=$3 findings=$4
  local scratch="$build/fuzz-corpus/$name"
  local log="$build/fuzz-logs/$name.log"
  # The target's own scratch folder goes here (libFuzzer ends the process
  # without running its clean-up), and is removed after the run.
  local tmp="$build/fuzz-tmp/$name"
  rm -rf "$tmp"
  mkdir -p "$scratch" "$(dirname "$log")" "$tmp"
  # One worker, a bounded input size and time per input; the environment the
  # targets set up for themselves lives in a scratch folder of their own.
  if TMPDIR="$(cd "$tmp" && pwd)" "$build/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$name-" "$scratch" "tests/fuzz/corpus/$name" \
      >"$log" 2>&1; then
    rm -rf "$tmp"
    printf '%-14s %s\n' "$name" "$(grep -Eo 'cov: [0-9]+' "$log" | tail -1), $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs"
  else
    rm -rf "$tmp"
    echo "fuzz_$name found a fault; see $log and $findings/" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$findings"
