#!/usr/bin/env bash
# bench/sync_upload.sh [--files N] [--size BYTES]: builds the benchmark in build/ and runs it
# (default: a queue of 1,000 new files of 4 KiB pushed by the engine, against libcurl on one
# kept-open connection).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target sync_upload_bench >/dev/null
exec "$build_dir/bench/sync_upload_bench" "$@"
