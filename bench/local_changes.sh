#!/usr/bin/env bash
# bench/local_changes.sh [--files N] [--own M] [--edits K]: builds the benchmark in build/ and
# runs it (default: 10,000 files copied at once, 1,000 own writes, 5 timed edits).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target local_changes_bench >/dev/null
exec "$build_dir/bench/local_changes_bench" "$@"
