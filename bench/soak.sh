#!/usr/bin/env bash
# Soak run: the whole agent with its default configuration under a mixed load
# (bursts of new processes, repeated commands, commands the default rules
# alert on, TCP and UDP connections over loopback) for a long stretch. It
# checks that the agent never dies, samples its resident memory every 10 s,
# and at the end reads every event log line by line as JSON.
#
# usage: bench/soak.sh <build-dir> <out-dir> [seconds] [warm-up seconds]
# (defaults: 1800 s, warm-up 300 s). Writes <out-dir>/soak-rss.tsv (the
# samples) and <out-dir>/soak.tsv (the verdict). Exit status 0 only when the
# agent lived through the run, left with status 15 on SIGTERM and every log
# line was valid JSON; memory is reported, not judged here (see
# docs/performance.md for what bounds it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

bench_folders soak "$1" "$2"
seconds=${3:-1800}
warmup=${4:-300}
AGENT_PID=
load_pid=
cleanup() {
    [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null
    [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# One round of the mixed load, a few seconds long.
load_round() {
    local round=$1 i
    "$build/bench/qnova-execload" 200 4 "soak-$round" >/dev/null
    for i in $(seq 1 20); do
        ls / >/dev/null             # repeated commands: aggregated
        cat /etc/hostname >/dev/null
    done
    echo aGVsbG8= | base64 -d >/dev/null   # alerts of the default rules
    cat /etc/shadow >/dev/null
    for i in $(seq 1 10); do
        # A socket and a first packet each; nothing needs to listen.
        echo "soak $round $i" >"/dev/udp/127.0.0.1/$((40000 + i))" 2>/dev/null || true
        (exec 3<>"/dev/tcp/127.0.0.1/$((41000 + i))") 2>/dev/null || true
    done
}

agent_sandbox "$build/app" "$work/agent"
agent_start "$work/agent"
(
    round=0
    while :; do
        round=$((round + 1))
        load_round "$round"
        sleep 1
    done
) &
load_pid=$!

rss_file=$out/soak-rss.tsv
echo -e "elapsed_s\trss_kb\tos_events" >"$rss_file"
start=$(date +%s)
alive=yes
while [ $(($(date +%s) - start)) -lt "$seconds" ]; do
    sleep 10
    if ! kill -0 "$AGENT_PID" 2>/dev/null; then
        alive=no
        break
    fi
    echo -e "$(($(date +%s) - start))\t$(rss_kb "$AGENT_PID")\t$(cat "$work"/agent/events/os/*.json | wc -l)" >>"$rss_file"
done
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
load_pid=

stopped=no
if [ "$alive" = yes ] && agent_stop "$AGENT_PID"; then
    stopped=yes
fi
AGENT_PID=

# Processes the audit service reported: each new process id adds a node to the
# provenance service's table, which only its cap (2^18 nodes) bounds.
processes=$(cat "$work"/agent/events/os/*.json | jq -r 'select(.message == "Process_Creation") | .process.pid' 2>/dev/null |
    sort -u | wc -l)

# Every line of every event log (current and rotated) must be one JSON document.
lines=0
bad=0
while IFS= read -r -d '' f; do
    n=$(wc -l <"$f")
    b=$(jq -R -r 'try (fromjson | "ok") catch "bad"' "$f" | grep -c '^bad$' || true)
    lines=$((lines + n))
    bad=$((bad + b))
    [ "$b" -gt 0 ] && echo "soak: $b invalid lines in ${f#"$work"/agent/}" >&2
done < <(find "$work/agent/events" -type f -name '*.json' -print0)

# Memory after warm-up: first sample past it, last sample, largest, and the
# least-squares slope over the samples past it.
{
    echo -e "seconds\t$seconds"
    echo -e "agent_alive\t$alive"
    echo -e "exit_status_15\t$stopped"
    echo -e "log_lines\t$lines"
    echo -e "invalid_json_lines\t$bad"
    echo -e "distinct_processes\t$processes"
    awk -F'\t' -v w="$warmup" -v p="$processes" 'NR == 2 { start = $2 / 1024 }
        NR > 1 && $1 >= w {
            n++; x = $1 / 60; y = $2 / 1024
            if (n == 1) first = y
            last = y; if (y > max) max = y
            sx += x; sy += y; sxx += x * x; sxy += x * y }
        END {
            if (n < 2) { print "rss_samples_after_warmup\t" n; exit }
            slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
            printf "rss_after_warmup_MB\t%.1f\nrss_end_MB\t%.1f\nrss_max_MB\t%.1f\n", first, last, max
            printf "rss_slope_MB_per_min\t%.3f\n", slope
            if (p > 0) printf "rss_growth_bytes_per_process\t%.0f\n", (last - start) * 1048576 / p
        }' "$rss_file"
} >"$out/soak.tsv"
column -t -s $'\t' "$out/soak.tsv"
[ "$alive" = yes ] && [ "$stopped" = yes ] && [ "$bad" -eq 0 ]
