#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   tools/test.sh              normal build in build/
#   tools/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   extra arguments after the flags go to ctest (e.g. -L database)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build"
cmake_args=()
if [ "${1:-}" = "--sanitize" ]; then
    shift
    build_dir="$root/build-asan"
    cmake_args+=(-DQUORVY_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    # The web interface's suites run no native code: the normal run covers them.
    set -- -LE '^web$' "$@"
fi
"$root/tools/install-deps.sh"
"$root/tools/build.sh" "$build_dir" "${cmake_args[@]}"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
