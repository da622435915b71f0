#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it with the shipped
# default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_BUILD_TESTS=OFF -DQNOVA_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"

agent=build/release/app/qnova-agent
if [ ! -x "$agent" ]; then
    echo "run-agent.sh: the libraries are built; the qnova-agent program is not part of this tree yet." >&2
    echo "run-agent.sh: once it is, this script starts it with app/config.json and its events go to the event log folder named there." >&2
    exit 0
fi
exec "$agent"
