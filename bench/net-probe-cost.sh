#!/usr/bin/env bash
# CPU the network probe spends per packet: on a socket's first packet (many
# new sockets, each reported) and on later ones (many packets on one pair of
# sockets), IPv4 and IPv6, by the kernel's own run statistics of the egress and
# ingress programs (kernel.bpf_stats_enabled, restored on exit). With
# QNOVA_BENCH_EARLIER_OBJECT=<BpfNetConnection.bpf.o of an earlier build>, that
# object is measured too, alternating with this build's in every round
# (object 0: this build, 1: the earlier one).
#
# usage: bench/net-probe-cost.sh <build-dir> <out-dir> [count] [rounds]
# Writes <out-dir>/net-probe-cost-runs.txt (one line per run and program) and
# <out-dir>/net-probe-cost.tsv (medians per object, path, family and program).
# Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

bench_folders net-probe-cost "$1" "$2"
count=${3:-20000}
rounds=${4:-5}
objects=("$build/qnova/audit/linux/bpf/BpfNetConnection.bpf.o")
[ -n "${QNOVA_BENCH_EARLIER_OBJECT:-}" ] && objects+=("$QNOVA_BENCH_EARLIER_OBJECT")

bpf_stats_on

runs=$out/net-probe-cost-runs.txt
"$build/bench/qnova-netprobecost" "$count" "$rounds" "${objects[@]}" | tee "$runs"

# Median of probe_ns and runs per (object, path, family, program).
{
    printf 'object\tpath\tfamily\tprogram\tprobe_ns\truns\n'
    for key in $(sed -E 's/.*object=([0-9]+) path=([a-z]+) family=([46]) program=([a-z]+).*/\1:\2:\3:\4/' "$runs" |
                 sort -u); do
        IFS=: read -r object path family program <<<"$key"
        median() {
            grep -E "object=$object path=$path family=$family program=$program " "$runs" |
                sed -E "s/.* $1=([0-9.]+).*/\1/" | sort -g |
                awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
        }
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$object" "$path" "$family" "$program" "$(median probe_ns)" \
            "$(median runs)"
    done
} | tee "$out/net-probe-cost.tsv"
