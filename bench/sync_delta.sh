#!/usr/bin/env bash
# bench/sync_delta.sh [--files N] [--folders M] [--changes K] [--dir PATH]: builds the benchmark
# in build/ and runs it (default: a delta of 10,000 changes to a drive of 100,000 files).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target sync_delta_bench >/dev/null
exec "$build_dir/bench/sync_delta_bench" "$@"
