#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan; build-fuzz/) and runs each
# for a bounded time from its seed corpus in fuzz/corpus/<target>.
#   tools/fuzz.sh            every target for $QUORVY_FUZZ_SECONDS (default 20) seconds
#   tools/fuzz.sh 600 update one target for ten minutes
# New inputs the fuzzer finds go to build-fuzz/corpus/<target>, crashes to build-fuzz/crashes/;
# the repository's corpus is only read. Exits non-zero on the first crash.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-${QUORVY_FUZZ_SECONDS:-20}}"
shift || true
"$root/tools/install-deps.sh"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUORVY_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
targets=("$@")
if ((${#targets[@]} == 0)); then
    mapfile -t targets < <(cd "$root/fuzz/corpus" && ls)
fi
mkdir -p "$build/crashes"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    mkdir -p "$work"
    log="$build/fuzz_$target.log"
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
        "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
        echo "fuzz_$target: FAILED (input in $build/crashes)"
        grep -E "ERROR|runtime error|SUMMARY" "$log" | head -5
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, no crash"
done
