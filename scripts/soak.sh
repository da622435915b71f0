#!/usr/bin/env bash
# Soak run of the whole agent (default configuration, mixed load) for 30
# minutes: builds what it needs, then runs bench/soak.sh and prints its
# verdict. Not part of CI. Needs root (the agent loads eBPF programs).
#
# Settings (environment): QNOVA_SOAK_SECONDS (default 1800),
# QNOVA_SOAK_WARMUP_SECONDS (default 300), QNOVA_BENCH_BUILD (build folder,
# default build/bench), QNOVA_SOAK_OUT (default <build>/soak-results).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "soak.sh: the agent loads eBPF programs: run as root" >&2
    exit 1
fi

build=${QNOVA_BENCH_BUILD:-build/bench}
out=${QNOVA_SOAK_OUT:-$build/soak-results}
bash scripts/install-deps.sh
# jq reads the event logs line by line; not a build or test dependency.
if ! dpkg-query -W -f='${Status}' jq 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends jq
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target qnova-agent qnova-execload
exec bash bench/soak.sh "$build" "$out" "${QNOVA_SOAK_SECONDS:-1800}" "${QNOVA_SOAK_WARMUP_SECONDS:-300}"
