#!/usr/bin/env bash
# bench/drive.sh [--size-mib N] [--large-mib N] [--placeholders N]: builds the benchmark in build/
# and runs it (default: files of 64 MiB and 1 GiB, and 10,000 placeholders). Needs FUSE (root, or
# fusermount3), curl and ls.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target drive_bench >/dev/null
exec "$build_dir/bench/drive_bench" "$@"
