#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: a normal
# build, and one under AddressSanitizer and UndefinedBehaviorSanitizer (any
# sanitizer report fails the run); the tests that load no eBPF program run a
# third time under ThreadSanitizer, where any report fails them too. The
# normal build's agent and kernel tests also run in a VM on Debian 12's own
# kernel (scripts/kernel-vm.sh; QNOVA_VM=0 skips it outside CI). Then every
# fuzz target runs for a minute (QNOVA_FUZZ_SECONDS to change; 0 skips them).
# Needs root: the kernel tests load eBPF programs, and CI runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

build_and_test() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DQNOVA_BUILD_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

# A CI machine can be short of disk: a build whose tests passed is not kept
# there (a failed one stays for a look).
drop_build() {
    if [ -n "${CI:-}" ]; then
        rm -rf "$1"
    fi
}

build_and_test build/test-normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_SANITIZE=OFF
# The same agent and kernel tests on Debian 12's own kernel, before the build goes.
if [ "${QNOVA_VM:-1}" = 0 ] && [ -z "${CI:-}" ]; then
    echo "test.sh: QNOVA_VM=0: the kernel VM stage is skipped"
else
    bash scripts/kernel-vm.sh build/test-normal
fi
drop_build build/test-normal
build_and_test build/test-sanitize -DCMAKE_BUILD_TYPE=Debug -DQNOVA_SANITIZE=ON
drop_build build/test-sanitize
# The libraries, the runtime, the transports and the analysis services run
# threads of their own and need no eBPF: only their programs are built, and
# each program's name is its tests' label. The Kafka client's tests stay out:
# librdkafka starts its threads with C11 thrd_create, which this compiler's
# ThreadSanitizer runtime does not intercept, and those threads crash in it.
thread_programs=(qnova_lib_tests qnova_runtime_tests qnova_transport_tests qnova_agg_tests qnova_prov_tests
                 qnova_sigma_tests)
cmake -S . -B build/test-thread -DQNOVA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_SANITIZE=OFF \
    -DQNOVA_SANITIZE_THREAD=ON >/dev/null
cmake --build build/test-thread -j"$jobs" --target "${thread_programs[@]}"
ctest --test-dir build/test-thread --output-on-failure -j"$jobs" --timeout 600 \
    -L "^($(IFS='|'; echo "${thread_programs[*]}"))\$" -E '^KafkaTest\.'
drop_build build/test-thread
fuzz_seconds=${QNOVA_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    bash scripts/fuzz.sh "$fuzz_seconds"
fi
echo "test.sh: every test passed in every build and on Debian 12's kernel, and no fuzz target found anything"
