#!/usr/bin/env bash
# bench/drive_tree.sh [--files N] [--folders M] [--dir PATH]: builds the benchmark in build/ and
# runs it (default: 100,000 files in 5,000 folders, in a temporary folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target drive_tree_bench >/dev/null
exec "$build_dir/bench/drive_tree_bench" "$@"
