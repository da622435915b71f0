#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table of figures against the
# targets: the in-process benchmarks (event documents, one UDP hop, aggregation
# and provenance, Sigma matching), the kernel capture beside execsnoop and
# auditd, and the idle agent. Needs root (eBPF, auditd). Takes about
# 15 minutes plus the idle window.
#
# Settings (environment): QNOVA_BENCH_BUILD (build folder, default
# build/bench), QNOVA_BENCH_OUT (where the raw figures go, default
# <build>/bench-results), QNOVA_BENCH_PROCESSES (processes per capture run,
# default 2000), QNOVA_BENCH_ROUNDS (capture rounds, default 3),
# QNOVA_BENCH_IDLE_SECONDS (default 300), QNOVA_BENCH_EARLIER (the build
# folder of an earlier agent, measured beside this one in the capture runs).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "bench.sh: the capture and idle runs load eBPF programs and start auditd: run as root" >&2
    exit 1
fi

build=${QNOVA_BENCH_BUILD:-build/bench}
out=${QNOVA_BENCH_OUT:-$build/bench-results}
processes=${QNOVA_BENCH_PROCESSES:-2000}
rounds=${QNOVA_BENCH_ROUNDS:-3}
idle_seconds=${QNOVA_BENCH_IDLE_SECONDS:-300}

bash scripts/install-deps.sh
# The peers and the table's JSON reader: not build or test dependencies.
peers=(libbpf-tools auditd jq)
missing=()
for p in "${peers[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    # Installing auditd must not start it (and load the distribution's rules)
    # on this host: the capture run starts its own, briefly.
    policy_added=
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 0755 /usr/sbin/policy-rc.d
        policy_added=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    [ -n "$policy_added" ] && rm -f /usr/sbin/policy-rc.d
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQNOVA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target qnova-bench qnova-execload qnova-agent
mkdir -p "$out"

echo "bench.sh: in-process benchmarks" >&2
"$build/bench/qnova-bench" --benchmark_filter='EventDocument|Sigma|_Process$' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_out="$out/inprocess-fast.json" --benchmark_out_format=json >&2
"$build/bench/qnova-bench" --benchmark_filter='Udp|Memory' \
    --benchmark_out="$out/inprocess-slow.json" --benchmark_out_format=json >&2
echo "bench.sh: kernel capture ($processes processes per run, $rounds rounds)" >&2
bash bench/capture.sh "$build" "$out" "$processes" "$rounds" >&2
echo "bench.sh: idle agent (${idle_seconds}s)" >&2
bash bench/idle.sh "$build" "$out" "$idle_seconds" >&2

# --- one table ----------------------------------------------------------------
# Rows: area, figure, value, target, verdict.
{
    # Medians of the repeated runs, single runs of the slow ones: name<TAB>counter<TAB>value.
    jq -r '.benchmarks[] | select(.aggregate_name == "median" or .run_type == "iteration")
           | .run_name as $n | to_entries[] | select(.value | type == "number")
           | "\($n)\t\(.key)\t\(.value)"' "$out/inprocess-fast.json" "$out/inprocess-slow.json" >"$out/inprocess.tsv"
    awk -F'\t' '
        FILENAME ~ /inprocess.tsv$/ { v[$1 "|" $2] = $3; next }
        FILENAME ~ /capture.tsv$/ && FNR > 1 { cap[$1 "|" $2] = $0; next }
        FILENAME ~ /idle.tsv$/ && FNR > 1 { idle[$1] = $2; order[++ni] = $1; next }
        FILENAME ~ /capture-stall.tsv$/ && FNR > 1 { stall[$1 "|" $2] += $5; stalln[$1 "|" $2] += $4; next }
        function k(x) { return sprintf("%.1fk", x / 1000) }
        function row(a, f, val, t, verdict) { printf "%s\t%s\t%s\t%s\t%s\n", a, f, val, t, verdict }
        END {
            row("event document", "typical (5 args) write+read, per core", k(v["BM_EventDocument_Typical|items_per_second"]) "/s", "-", "-")
            row("event document", "large (64 x 4 KB) write+read, per core", sprintf("%.0f/s", v["BM_EventDocument_Large|items_per_second"]), "-", "-")
            row("event document", "typical write only / read only, per core", k(v["BM_EventDocument_WriteTypical|items_per_second"]) "/s / " k(v["BM_EventDocument_ReadTypical|items_per_second"]) "/s", "-", "-")
            # The codec beside the same work through a JSON value, in the same run.
            w = v["BM_EventDocument_WriteTypical|items_per_second"]; wr = v["BM_EventDocument_WriteTypical_Reference|items_per_second"]
            r = v["BM_EventDocument_ReadTypical|items_per_second"]; rr = v["BM_EventDocument_ReadTypical_Reference|items_per_second"]
            row("event document", "typical write / read, per event (through a JSON value)", sprintf("%.2f / %.2f us (%.2f / %.2f us)", 1e6 / w, 1e6 / r, 1e6 / wr, 1e6 / rr), "<= 1 / 1.5 us, >= 5x", (1e6 / w <= 1 && 1e6 / r <= 1.5 && w >= 5 * wr && r >= 5 * rr) ? "met" : "missed")
            l = v["BM_EventDocument_Large|bytes_per_second"]; lr = v["BM_EventDocument_Large_Reference|bytes_per_second"]
            row("event document", "large write+read (through a JSON value)", sprintf("%.0f MB/s (%.0f MB/s)", l / 1e6, lr / 1e6), ">= 1,000 MB/s, >= 5x", (l >= 1e9 && l >= 5 * lr) ? "met" : "missed")
            u = "BM_UdpHop_Burst10k/iterations:5/manual_time"
            row("UDP hop", "events/s, 10,000-event bursts", k(v[u "|items_per_second"]) "/s", ">= 100k/s", v[u "|items_per_second"] >= 100000 ? "met" : "missed")
            row("UDP hop", "lost per burst (worst of 5)", sprintf("%.0f (%.0f)", v[u "|lost_per_burst"], v[u "|lost_worst_burst"]), "0", v[u "|lost_worst_burst"] == 0 ? "met" : "missed")
            row("UDP hop", "sender / receiver events per CPU-second", k(v[u "|sender_events_per_cpu_s"]) " / " k(v[u "|receiver_events_per_cpu_s"]), "-", "-")
            row("aggregation", "process(), replayed mix, per core", k(v["BM_Aggregation_Process|items_per_second"]) "/s", "-", "-")
            row("aggregation", "heap after 10^6 distinct processes in one window", sprintf("%.0f MB", v["BM_Aggregation_Memory1M/iterations:1|heap_MB_after_1M"]), "-", "-")
            row("provenance", "process(), replayed mix, per core", k(v["BM_Provenance_Process|items_per_second"]) "/s", "-", "-")
            row("provenance", "heap after 262k / 10^6 distinct processes", sprintf("%.0f MB / %.0f MB", v["BM_Provenance_Memory1M/iterations:1|heap_MB_after_262k"], v["BM_Provenance_Memory1M/iterations:1|heap_MB_after_1M"]), "bounded", v["BM_Provenance_Memory1M/iterations:1|heap_MB_after_1M"] <= 1.1 * v["BM_Provenance_Memory1M/iterations:1|heap_MB_after_262k"] ? "met" : "missed")
            for (n = 1; n <= 3; n++) {
                arg = n == 1 ? "1" : n == 2 ? "10" : "0"
                s = "BM_Sigma_ApplyRule/rules:" arg
                rules = v[s "|rules"]
                big = rules >= 90
                row("sigma", sprintf("applyRule with %d rule%s, per core", rules, rules == 1 ? "" : "s"), k(v[s "|items_per_second"]) " events/s", big ? ">= 100k/s" : "-", big ? (v[s "|items_per_second"] >= 100000 ? "met" : "missed") : "-")
            }
            split("qnova earlier execsnoop auditd", tools, " ")
            for (p = 1; p <= 2; p++) {
                pause = p == 1 ? 1 : 5
                for (t = 1; t <= 4; t++) {
                    key = tools[t] "|" pause
                    if (!(key in stalln)) continue
                    share = stall[key] / stalln[key]
                    es = "execsnoop|" pause
                    target = pause == 1 ? "1.0000" : ">= execsnoop"
                    verdict = pause == 1 ? (share >= 1 ? "met" : "missed") : ((es in stalln) && share >= stall[es] / stalln[es] ? "met" : "missed")
                    row(sprintf("stall %ds (%s)", pause, tools[t]), "share of processes captured", sprintf("%.4f", share), tools[t] == "qnova" ? target : "-", tools[t] == "qnova" ? verdict : "-")
                }
            }
            for (m = 1; m <= 2; m++) {
                mode = m == 1 ? "seq" : "par"
                for (t = 1; t <= 4; t++) {
                    key = tools[t] "|" mode
                    if (!(key in cap)) continue
                    split(cap[key], c, "\t")
                    area = sprintf("capture %s (%s)", mode == "seq" ? "1 worker" : "8 workers", tools[t])
                    row(area, "share of processes captured", c[3], tools[t] == "qnova" ? "1.0000" : "-", tools[t] == "qnova" ? (c[3] + 0 >= 1 ? "met" : "missed") : "-")
                    row(area, "tool CPU per process (ratio to auditd)", sprintf("%s us (%s)", c[4], c[5]), tools[t] == "qnova" ? "<= auditd" : "-", tools[t] == "qnova" ? (c[5] != "-" && c[5] + 0 <= 1 ? "met" : "missed") : "-")
                    row(area, "exec rate (vs no tool)", sprintf("%s/s (%s)", c[6], c[7]), "-", "-")
                }
            }
            for (i = 1; i <= ni; i++) {
                n = order[i]
                if (n == "thread") continue
                if (n ~ /_MB$/) row("idle agent", n, idle[n] " MB", "-", "-")
                else if (n == "all") row("idle agent", "CPU, whole agent", idle[n] "% of a core", "< 1%", idle[n] + 0 < 1 ? "met" : "missed")
                else if (n == "window_s" || n == "host_events_logged") row("idle agent", n, idle[n], "-", "-")
                else row("idle agent", "CPU, " n " thread", idle[n] "% of a core", "-", "-")
            }
        }' "$out/inprocess.tsv" "$out/capture.tsv" "$out/capture-stall.tsv" "$out/idle.tsv"
} >"$out/table.tsv"

echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
(echo -e "area\tfigure\tvalue\ttarget\tverdict"; cat "$out/table.tsv") | column -t -s $'\t'
echo "Raw figures: $out"
