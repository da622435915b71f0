#!/usr/bin/env bash
# Puts every build, test and run-time dependency in place from Debian's packages.
# Safe to run again: when every package is already installed it only checks and returns.
set -euo pipefail

PACKAGES=(
    cmake make g++ pkg-config
    nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev librdkafka-dev libssl-dev zlib1g-dev liblz4-dev
    libbpf-dev bpftool clang llvm libelf-dev
    libclang-rt-14-dev
    libaudit-dev libauparse-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    iproute2 nftables util-linux procps
    qemu-system-x86 busybox-static cpio ncat
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
