#!/usr/bin/env bash
# CPU the exec probe spends per exec, shallow and deep paths, by the kernel's
# own run statistics of the program (kernel.bpf_stats_enabled, restored on
# exit). With QNOVA_BENCH_EARLIER_OBJECT=<BpfProcCreation.bpf.o of an earlier
# build>, that object is measured too, alternating with this build's in every
# round (object 0: this build, 1: the earlier one).
#
# usage: bench/probe-cost.sh <build-dir> <out-dir> [processes] [rounds]
# Writes <out-dir>/probe-cost-runs.txt (one line per run) and
# <out-dir>/probe-cost.tsv (medians per object and path). Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

bench_folders probe-cost "$1" "$2"
processes=${3:-2000}
rounds=${4:-5}
objects=("$build/qnova/audit/linux/bpf/BpfProcCreation.bpf.o")
[ -n "${QNOVA_BENCH_EARLIER_OBJECT:-}" ] && objects+=("$QNOVA_BENCH_EARLIER_OBJECT")

bpf_stats_on

runs=$out/probe-cost-runs.txt
"$build/bench/qnova-probecost" "$processes" "$rounds" "${objects[@]}" | tee "$runs"

# Median of probe_ns, exec_us and runs per (object, path).
{
    printf 'object\tpath\tprobe_ns\texec_us\truns\n'
    for key in $(sed -E 's/.*object=([0-9]+) path=([a-z]+).*/\1:\2/' "$runs" | sort -u); do
        object=${key%%:*} path=${key#*:}
        median() {
            grep -E "object=$object path=$path " "$runs" | sed -E "s/.* $1=([0-9.]+).*/\1/" | sort -g |
                awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
        }
        printf '%s\t%s\t%s\t%s\t%s\n' "$object" "$path" "$(median probe_ns)" "$(median exec_us)" "$(median runs)"
    done
} | tee "$out/probe-cost.tsv"
