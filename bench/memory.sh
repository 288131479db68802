#!/usr/bin/env bash
# bench/memory.sh [--files N] [--settle-seconds S]: builds the program and the dev service in
# build/, then prints the PSS of the program and its web engine processes, signed in and idle.
# Offscreen by default; run it under `xvfb-run -a` to measure on a display.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
fi
cmake --build "$build_dir" -j 6 --target quorvy-desktop quorvy-dev-service >/dev/null
export QUORVY_DESKTOP_PROGRAM="${QUORVY_DESKTOP_PROGRAM:-$build_dir/quorvy-desktop}"
export QUORVY_DEV_SERVICE_PROGRAM="$build_dir/tools/dev-service/quorvy-dev-service"
export QUORVY_FRONTEND_NODE_MODULES="$root/frontend/node_modules"
# The keyring wrapper clears DISPLAY; the display and its key go through under other names.
export QUORVY_BENCH_DISPLAY="${DISPLAY:-}" QUORVY_BENCH_XAUTHORITY="${XAUTHORITY:-}"
exec sh "$root/tests/keyring/with_keyring.sh" node "$root/bench/memory.mjs" "$@"
