#!/usr/bin/env bash
# tools/build.sh BUILD_DIR [cmake args...]: builds the web interface, then configures (once) and
# builds the program and the tests. The web interface is compiled into the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
shift
"$root/tools/build-frontend.sh"
cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
