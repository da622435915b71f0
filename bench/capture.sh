#!/usr/bin/env bash
# Kernel capture, whole agent against the peers Debian ships, in one run:
#   none       the workload alone (the reference for its own rate and CPU)
#   qnova      the agent, default configuration (every service running)
#   earlier    with QNOVA_BENCH_EARLIER=<build-dir>: the agent of that build
#              (an earlier version), the same way, for before/after figures
#   execsnoop  libbpf-tools' execsnoop, output to a file
#   auditd     auditd with one execve rule (-b 8192 as Debian's default rules)
# Each runs N short processes with arguments twice, from 1 worker (as fast as
# it goes) and from 8 parallel workers, in rounds so that the machine's noise
# falls on every tool alike. Per run: the share of the processes whose
# creation event arrives (counted by a marker argument in the tool's output)
# and the CPU time the tool spent per process (auditd: the daemon plus the
# kernel's kauditd thread).
# Then the stall runs: while 4 workers start processes at full rate, each
# tool's reader is stopped (SIGSTOP; auditd: the daemon) for 1 s and for 5 s,
# and the share it still captures is counted.
#
# usage: bench/capture.sh <build-dir> <out-dir> [processes] [rounds] [stall-rounds]
# Writes <out-dir>/capture-runs.tsv (one line per run), <out-dir>/capture.tsv
# (medians per tool and mode, with ratios to auditd),
# <out-dir>/capture-threads.tsv (the agent's CPU per process by service
# thread) and <out-dir>/capture-stall.tsv (one line per stall run).
# Needs root. The audit state (enabled flag, backlog limit, rules) is restored
# on exit, and auditd is never left running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

bench_folders capture "$1" "$2"
processes=${3:-2000}
rounds=${4:-3}
stall_rounds=${5:-1}
earlier=${QNOVA_BENCH_EARLIER:+$(cd "$QNOVA_BENCH_EARLIER" && pwd)}
agents="qnova${earlier:+ earlier}"
execload=$build/bench/qnova-execload
runs=$out/capture-runs.tsv
threads=$out/capture-threads.tsv

audit_key=qnova-bench-exec
audit_rule=("always,exit" -F arch=b64 -S execve -k "$audit_key")
saved_enabled=
saved_backlog=
auditd_pid=
execsnoop_pid=
agent_pid=

agent_build() { [ "$1" = earlier ] && echo "$earlier" || echo "$build"; }
is_agent() { [ "$1" = qnova ] || [ "$1" = earlier ]; }

audit_status() { auditctl -s | awk -v k="$1" '$1 == k {print $2}'; }

cleanup() {
    set +e
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    [ -n "$execsnoop_pid" ] && kill -INT "$execsnoop_pid" 2>/dev/null && wait "$execsnoop_pid" 2>/dev/null
    stop_auditd
    rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through its exit path, so auditd and the rule go too.
trap 'exit 1' INT TERM HUP

stop_auditd() {
    if [ -n "$saved_enabled" ]; then
        auditctl -d "${audit_rule[@]}" >/dev/null 2>&1
    fi
    if [ -n "$auditd_pid" ]; then
        kill -TERM "$auditd_pid" 2>/dev/null
        wait "$auditd_pid" 2>/dev/null
        auditd_pid=
    fi
    if [ -n "$saved_enabled" ]; then
        auditctl -b "$saved_backlog" -e "$saved_enabled" >/dev/null
    fi
}

# --- per tool: start, count captured markers, CPU time, stop ---------------

count_markers() {  # <marker> <files...>
    local marker=$1
    shift
    cat "$@" 2>/dev/null | grep -ao "$marker-[0-9]*-[0-9]*" | sort -u | wc -l
}

start_tool() {
    case $1 in
    none) ;;
    qnova | earlier)
        agent_sandbox "$(agent_build "$1")/app" "$work/agent"
        agent_start "$work/agent"
        agent_pid=$AGENT_PID
        ;;
    execsnoop)
        # Line-buffered like the agent's event log, so a line is out when it is written.
        stdbuf -oL execsnoop --max-args 20 >"$work/execsnoop.out" 2>"$work/execsnoop.err" &
        execsnoop_pid=$!
        local i
        for i in $(seq 1 100); do
            /bin/true "qnova-ready-es-$i"
            grep -q qnova-ready-es- "$work/execsnoop.out" 2>/dev/null && return 0
            sleep 0.2
        done
        echo "capture: execsnoop did not come up: $(cat "$work/execsnoop.err")" >&2
        return 1
        ;;
    auditd)
        if [ "$(audit_status pid)" != 0 ]; then
            echo "capture: another audit daemon holds the audit socket (pid $(audit_status pid)); auditd skipped" >&2
            return 1
        fi
        saved_enabled=$(audit_status enabled)
        saved_backlog=$(audit_status backlog_limit)
        mkdir -p "$work/audit/plugins.d"
        sed -e "s|^log_file = .*|log_file = $work/audit/audit.log|" \
            -e "s|^plugin_dir = .*|plugin_dir = $work/audit/plugins.d|" \
            -e "s|^max_log_file = .*|max_log_file = 1024|" \
            /etc/audit/auditd.conf >"$work/audit/auditd.conf"
        chmod 0640 "$work/audit/auditd.conf"
        auditd -n -c "$work/audit" 2>"$work/audit/auditd.err" &
        auditd_pid=$!
        local i
        for i in $(seq 1 100); do
            [ "$(audit_status pid)" = "$auditd_pid" ] && break
            sleep 0.1
        done
        auditctl -b 8192 >/dev/null
        auditctl -a "${audit_rule[@]}"
        for i in $(seq 1 100); do
            /bin/true "qnova-ready-au-$i"
            grep -q qnova-ready-au- "$work/audit/audit.log" 2>/dev/null && return 0
            sleep 0.2
        done
        echo "capture: auditd did not come up: $(cat "$work/audit/auditd.err")" >&2
        return 1
        ;;
    esac
}

stop_tool() {
    case $1 in
    qnova | earlier) agent_stop "$agent_pid"; agent_pid= ;;
    execsnoop) kill -INT "$execsnoop_pid"; wait "$execsnoop_pid" || true; execsnoop_pid= ;;
    auditd) stop_auditd; saved_enabled= ;;
    esac
}

tool_reader_pid() {
    case $1 in
    qnova | earlier) echo "$agent_pid" ;;
    execsnoop) echo "$execsnoop_pid" ;;
    auditd) echo "$auditd_pid" ;;
    esac
}

tool_cpu() {
    case $1 in
    none) echo 0 ;;
    qnova | earlier) cpu_ns "$agent_pid" ;;
    execsnoop) cpu_ns "$execsnoop_pid" ;;
    auditd) echo $(($(cpu_ns "$auditd_pid") + $(cpu_ns "$(pgrep -x kauditd | head -n 1)"))) ;;
    esac
}

tool_count() {  # <tool> <marker>
    case $1 in
    none) echo 0 ;;
    qnova | earlier) count_markers "$2" "$work"/agent/events/os/*.json ;;
    execsnoop) count_markers "$2" "$work/execsnoop.out" ;;
    auditd) count_markers "$2" "$work"/audit/audit.log* ;;
    esac
}

# --- the rounds ---------------------------------------------------------------

# A run's share counts every marker that arrived before its tool stopped; its
# CPU window closes once the count has settled (or reached N).
echo -e "tool\tmode\tround\tprocesses\tcaptured\ttool_cpu_ns\tworkload_s\tworkload_cpu_s\tcaptured_when_settled" >"$runs"
echo -e "tool\tmode\tround\tthread\tcpu_us_per_process" >"$threads"
for round in $(seq 1 "$rounds"); do
    for tool in none $agents execsnoop auditd; do
        if ! start_tool "$tool"; then
            stop_tool "$tool" || true
            continue
        fi
        pending=()
        for mode in seq par; do
            workers=1
            [ "$mode" = par ] && workers=8
            marker="qnb-$tool-$mode-$round-$$"
            before=$(tool_cpu "$tool")
            is_agent "$tool" && thread_cpu_ns "$agent_pid" >"$work/threads-before"
            result=$("$execload" "$processes" "$workers" "$marker")
            if [ "$tool" = none ]; then
                settled=0
            else
                settled=$(wait_settled "$processes" 3 60 tool_count "$tool" "$marker")
            fi
            # The analysis services take a batch up to 3 s after its events
            # reached the audit log: the window stays open until the tool is
            # quiet, so no run's work is counted in the next one's.
            [ "$tool" = none ] || wait_quiet tool_cpu "$tool"
            after=$(tool_cpu "$tool")
            if is_agent "$tool"; then
                thread_cpu_ns "$agent_pid" >"$work/threads-after"
                # Per service thread, by its name; a build whose threads carry
                # none is read in creation order (see bench/idle.sh).
                paste "$work/threads-before" "$work/threads-after" | awk -v t="$tool" -v m="$mode" -v r="$round" -v n="$processes" '
                    BEGIN {
                        split("startup audit provenance aggregation sigma software status", name, " ")
                        own["qnova-agent"] = "startup"; own["qnova-audit"] = "audit"; own["qnova-prov"] = "provenance"
                        own["qnova-agg"] = "aggregation"; own["qnova-sigma"] = "sigma"
                        own["qnova-software"] = "software"; own["qnova-status"] = "status"
                    }
                    { i++; label = ($6 in own && $6 != "qnova-agent") ? own[$6] : (i in name ? name[i] : "thread-" i)
                      printf "%s\t%s\t%s\t%s\t%.1f\n", t, m, r, label, ($5 - $2) / 1000 / n }' >>"$threads"
            fi
            seconds=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$result")
            cpu=$(sed -n 's/.* cpu_seconds=\([0-9.]*\).*/\1/p' <<<"$result")
            pending+=("$mode|$marker|$((after - before))|$seconds|$cpu|$settled")
        done
        sleep 2
        final=()
        for p in "${pending[@]}"; do
            IFS='|' read -r mode marker cpu_ns seconds cpu settled <<<"$p"
            final+=("$mode|$marker|$cpu_ns|$seconds|$cpu|$settled|$(tool_count "$tool" "$marker")")
        done
        stop_tool "$tool"
        for p in "${final[@]}"; do
            IFS='|' read -r mode marker cpu_ns seconds cpu settled captured <<<"$p"
            echo -e "$tool\t$mode\t$round\t$processes\t$captured\t$cpu_ns\t$seconds\t$cpu\t$settled" >>"$runs"
            echo "capture: round $round $tool $mode: $captured/$processes captured ($settled when settled) in ${seconds}s, tool CPU $((cpu_ns / 1000000)) ms" >&2
        done
    done
done

# Medians per tool and mode; CPU per process and its ratio to auditd's.
awk -F'\t' '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
NR > 1 {
    k = $1 "\t" $2
    share[k] = share[k] " " $5 / $4
    cpu[k] = cpu[k] " " $6 / 1000 / $4
    rate[k] = rate[k] " " $4 / $7
    wcpu[k] = wcpu[k] " " $8 * 1e6 / $4
    keys[k] = 1
}
END {
    print "tool\tmode\tcaptured_share\ttool_cpu_us_per_process\tcpu_ratio_to_auditd\texec_per_s\texec_rate_vs_none\tworkload_cpu_us_per_process"
    for (k in keys) { c[k] = median(cpu[k]); r[k] = median(rate[k]) }
    n = split("none qnova earlier execsnoop auditd", tools, " ")
    for (m = 1; m <= 2; m++) {
        mode = m == 1 ? "seq" : "par"
        for (t = 1; t <= n; t++) {
            k = tools[t] "\t" mode
            if (!(k in keys)) continue
            a = "auditd\t" mode
            ratio = (a in keys) && c[a] > 0 && tools[t] != "none" ? sprintf("%.2f", c[k] / c[a]) : "-"
            base = tools[1] "\t" mode
            slow = (base in keys) ? sprintf("%.2f", r[k] / r[base]) : "-"
            printf "%s\t%s\t%s\t%.1f\t%s\t%.0f\t%s\t%.1f\n", tools[t], mode,
                tools[t] == "none" ? "-" : sprintf("%.4f", median(share[k])), c[k], ratio, r[k], slow, median(wcpu[k])
        }
    }
}' "$runs" >"$out/capture.tsv"
column -t -s $'\t' "$out/capture.tsv"

# --- stall runs ----------------------------------------------------------------

# Per pause: processes enough that the load outlasts the pause at this
# machine's rate (a few hundred per second), so that records keep arriving
# while the reader is stopped.
stall=$out/capture-stall.tsv
echo -e "tool\tpause_s\tround\tprocesses\tcaptured" >"$stall"
for round in $(seq 1 "$stall_rounds"); do
    for tool in $agents execsnoop auditd; do
        if ! start_tool "$tool"; then
            stop_tool "$tool" || true
            continue
        fi
        for pause in 1 5; do
            n=$((pause * 500))
            marker="qns-$tool-$pause-$round-$$"
            "$execload" "$n" 4 "$marker" >/dev/null &
            load=$!
            sleep 0.2
            reader=$(tool_reader_pid "$tool")
            kill -STOP "$reader"
            sleep "$pause"
            kill -CONT "$reader"
            wait "$load" || true
            captured=$(wait_settled "$n" 3 60 tool_count "$tool" "$marker")
            echo -e "$tool\t$pause\t$round\t$n\t$captured" >>"$stall"
            echo "capture: stall round $round $tool ${pause}s: $captured/$n captured" >&2
        done
        stop_tool "$tool"
    done
done
column -t -s $'\t' "$stall"
