#!/usr/bin/env bash
# The agent at idle with its default configuration: CPU per service thread and
# resident memory over a window after a warm-up. The services' threads are
# told apart by creation order (start-up thread, then audit, provenance,
# aggregation, and the optional services as the default configuration builds
# them: sigma, software, status). Memory is one figure for the process: its
# threads share one address space.
#
# The agent sees every process of the host, so on a busy machine "idle" is
# the host's own background; the events the audit service logged in the window
# are reported beside the figures.
#
# usage: bench/idle.sh <build-dir> <out-dir> [seconds] [warm-up seconds]
# Writes <out-dir>/idle.tsv.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

seconds=${3:-300}
start_warm_agent idle "$1" "$2" "${4:-30}"

names=(startup audit provenance aggregation sigma software status)
os_lines() { cat "$work"/agent/events/os/*.json 2>/dev/null | wc -l; }
thread_cpu_ns "$AGENT_PID" >"$work/before"
lines_before=$(os_lines)
rss_start=$(rss_kb "$AGENT_PID")
rss_max=$rss_start
start=$(date +%s%N)
end_at=$(($(date +%s) + seconds))
while [ "$(date +%s)" -lt "$end_at" ]; do
    sleep 5
    rss=$(rss_kb "$AGENT_PID")
    [ "$rss" -gt "$rss_max" ] && rss_max=$rss
done
thread_cpu_ns "$AGENT_PID" >"$work/after"
elapsed_ns=$(($(date +%s%N) - start))
lines_after=$(os_lines)
rss_end=$(rss_kb "$AGENT_PID")
agent_stop "$AGENT_PID"
AGENT_PID=

{
    echo -e "thread\tcpu_percent_of_core\tcpu_ms"
    paste "$work/before" "$work/after" | awk -v el="$elapsed_ns" -v names="${names[*]}" '
        BEGIN { n = split(names, name, " ") }
        { i++; d = $5 - $2; total += d
          label = ($3 ~ /^qnova-/ && i > 1) ? $3 : (i <= n ? name[i] : "thread-" i)
          printf "%s\t%.3f\t%.0f\n", label, 100 * d / el, d / 1e6 }
        END { printf "all\t%.3f\t%.0f\n", 100 * total / el, total / 1e6 }'
    echo -e "rss_start_MB\t$(awk -v k="$rss_start" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo -e "rss_end_MB\t$(awk -v k="$rss_end" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo -e "rss_max_MB\t$(awk -v k="$rss_max" 'BEGIN { printf "%.1f", k / 1024 }')"
    echo -e "window_s\t$seconds"
    echo -e "host_events_logged\t$((lines_after - lines_before))"
} >"$out/idle.tsv"
column -t -s $'\t' "$out/idle.tsv"
