#!/usr/bin/env bash
# Installs what is needed, builds the agent, mounts what its kernel probes need
# when it is missing (tracefs, the BPF file system), and runs the agent with the
# shipped default configuration until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "run-agent.sh: the agent loads eBPF programs and binds ports below 1024: run it as root" >&2
    exit 1
fi

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_BUILD_TESTS=OFF -DQNOVA_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target qnova-agent

mountpoint -q /sys/kernel/tracing || mount -t tracefs tracefs /sys/kernel/tracing
mountpoint -q /sys/fs/bpf || mount -t bpf bpf /sys/fs/bpf

agent_dir=build/release/app
echo "run-agent.sh: starting $agent_dir/qnova-agent with $agent_dir/config.json"
echo "run-agent.sh: events go to $agent_dir/events/<service>/event_logging.json (Ctrl-C stops the agent)"
cd "$agent_dir"
exec ./qnova-agent
