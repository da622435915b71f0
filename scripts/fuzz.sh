#!/usr/bin/env bash
# Builds every fuzz target of fuzz/ (clang's libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs them all at once, each for the
# given number of seconds (default 60), from its seeds. Exits non-zero when any
# target reports a crash, a hang (an input running longer than the time-out),
# a leak, running out of memory or any sanitizer finding; the input that did
# it is kept under the build directory and named in the output.
#
#   scripts/fuzz.sh [seconds]
#   QNOVA_FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   QNOVA_FUZZ_JOBS       parallel compile jobs (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${QNOVA_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${QNOVA_FUZZ_JOBS:-$(nproc)}
# Any input slower than this is a hang. Inputs take milliseconds, the slowest
# (deeply nested YAML) about a second alone, a few seconds when the targets
# share two processors.
input_timeout=20

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"$jobs"

# Seed files kept elsewhere in the tree, besides each target's own fuzz/corpus/<target>/.
extra_seeds() {
    case "$1" in
        config) echo app/config.json ;;
        sigma_rule) find tests/data/sigma-linux app/rules -type f -name '*.yml' ;;
        file_listener | udp_datagram | event_codec) find fuzz/corpus/event_document -type f ;;
    esac
}

# The token dictionary of a target's input format.
dictionary() {
    case "$1" in
        file_listener | udp_datagram | event_codec) echo fuzz/dict/event_document.dict ;;
        *) echo "fuzz/dict/$1.dict" ;;
    esac
}

targets=(event_document event_codec config sigma_rule ring_buffer_record file_listener udp_datagram)
pids=()
for target in "${targets[@]}"; do
    work="$build/run/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
    { extra_seeds "$target"; find "fuzz/corpus/$target" -type f 2>/dev/null || true; } |
        while read -r seed; do cp "$seed" "$work/seeds/"; done
    options=()
    if [ -e "$(dictionary "$target")" ]; then
        options+=("-dict=$(dictionary "$target")")
    fi
    # The first directory takes what the run finds; the seed directories are only read.
    "$build/fuzz_$target" "${options[@]}" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$work/seeds" >"$work/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    work="$build/run/$target"
    if wait "${pids[$i]}"; then
        echo "fuzz.sh: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') inputs, no finding"
    else
        failed=1
        echo "fuzz.sh: $target FAILED; its report (whole log: $work/log):" >&2
        # From the first line of the sanitizer's, libFuzzer's or the target's own report.
        awk '/ERROR: |runtime error|terminate called|fuzz: |==ERROR|ParseDictionaryFile/ { on = 1 } on && n++ < 60' \
            "$work/log" >&2
        for artifact in "$work"/artifacts/*; do
            if [ -e "$artifact" ]; then
                echo "fuzz.sh: $target: input kept in $artifact" >&2
            fi
        done
    fi
done
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
