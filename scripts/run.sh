#!/usr/bin/env bash
# Sets up and builds zarv, then runs it with the arguments given.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/normal" -G Ninja >/dev/null
cmake --build "$top/build/normal" -j "$(nproc)" --target zarv-host >&2
exec "$top/build/normal/zarv-host" "$@"
