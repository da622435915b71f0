#!/usr/bin/env bash
# The whole agent under the loads that once cost it events and memory, beside
# an earlier build of it (QNOVA_BENCH_EARLIER=<build-dir>) and, for the
# storms, beside the peers Debian ships, in one run:
#   long    4 workers start `cat /etc/shadow /nonexistent/<marker> <args>` at
#           full rate: 3,000 with four arguments of 4,000 bytes (16 KB) and
#           2,000 with ten (40 KB), 1,000 with twenty (80 KB). Every one
#           should reach events/os,
#           events/provenance and events/alerts (the shipped shadow-file
#           rule); counted there by marker, with the agent's peak memory and
#           the provenance thread's share of a core during the run.
#   storms  as the user nobody: 40,000 processes with a 3.9 KB executable
#           path at about 316/s, and 8 workers x 400 processes of 64
#           arguments of 4,095 bytes at full rate; meanwhile root runs 120
#           `cat /etc/shadow <marker>`. Per tool: nobody's and root's
#           processes captured (the agent: in events/os; root's alerts too),
#           and the tool's peak memory. Tools: the agents, execsnoop, auditd
#           (one execve rule, -b 8192). The marked storm is the args storm
#           with a short `/bin/true <marker>` as every 11th process of each
#           worker (320 of 3,520). The agent's processes recorded with cut
#           arguments are counted in events/os and beside its own totals.
#   deep    as the user nobody: a copy of dash in a 3,890-byte folder, 128
#           shells each starting the next from it, and 2,000 processes of a
#           program in that folder at the bottom, every one with 128
#           ancestors of 3.9 KB paths; meanwhile root runs 120 marked
#           `cat /etc/shadow`. The agents run with their event logs as
#           shipped (10 MB, 5 kept, rotating), followed live across
#           rotations (qnova-logfollow): nobody's and root's processes in
#           events/os, events/provenance and events/alerts, the longest
#           provenance line of a marked process, peak memory, CPU, and the largest kernel drop
#           total the UDP listeners reported. Peers: processes captured.
#   rss     resident memory, sampled every 2 s, while N distinct processes
#           (default 300,000) start from 4 workers.
#   cpu     the agent's CPU per process, 1 and 8 workers, in interleaved
#           rounds of both builds.
# Each agent runs from a copy of its build folder with the shipped
# configuration and rules, its event logs made large enough (large-logs.jq)
# that no rotation deletes an event before it is counted, and is started
# afresh per run, so its peak (VmHWM) is that run's.
#
# usage: bench/pressure.sh <build-dir> <out-dir> [parts]
# parts: any of "long storms deep rss cpu" (default all). Settings:
# QNOVA_BENCH_EARLIER, QNOVA_PRESSURE_DISTINCT (rss, default 300000),
# QNOVA_PRESSURE_CPU_PROCESSES (per cpu run, default 1000),
# QNOVA_PRESSURE_ROUNDS (cpu rounds, default 3), QNOVA_PRESSURE_SCALE
# (divides the process counts of long and storms, for a short trial),
# QNOVA_PRESSURE_TOOLS and QNOVA_PRESSURE_STORMS (which tools and storms:
# default all), QNOVA_PRESSURE_DEEP_RUNS (deep runs per tool, default 1),
# QNOVA_PRESSURE_ROOT_RATE (root's processes per second in deep, default 4),
# QNOVA_PRESSURE_LONG_WORKERS (workers in long, default 4). To hold a whole
# run to some cores, start the script under taskset: the agents and the
# workload inherit its mask.
# Writes <out-dir>/pressure-*.tsv. Needs root; the audit state is restored on
# exit and auditd never left running (as in capture.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
enter_private_mounts "$@"

bench_folders pressure "$1" "$2"
parts=${3:-long storms deep rss cpu}
earlier=${QNOVA_BENCH_EARLIER:+$(cd "$QNOVA_BENCH_EARLIER" && pwd)}
agents="qnova${earlier:+ earlier}"
distinct=${QNOVA_PRESSURE_DISTINCT:-300000}
cpu_processes=${QNOVA_PRESSURE_CPU_PROCESSES:-1000}
rounds=${QNOVA_PRESSURE_ROUNDS:-3}
scale=${QNOVA_PRESSURE_SCALE:-1}
long_workers=${QNOVA_PRESSURE_LONG_WORKERS:-4}
execload=$build/bench/qnova-execload
logfollow=$build/bench/qnova-logfollow
shipped_logs=
chmod 0755 "$work"

audit_rule=("always,exit" -F arch=b64 -S execve -k qnova-bench-exec)
saved_enabled=
saved_backlog=
auditd_pid=
execsnoop_pid=
agent_pid=
sampler_pid=

follower_pids=()

cleanup() {
    set +e
    [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
    [ ${#follower_pids[@]} -gt 0 ] && kill "${follower_pids[@]}" 2>/dev/null
    [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
    [ -n "$execsnoop_pid" ] && kill -INT "$execsnoop_pid" 2>/dev/null && wait "$execsnoop_pid" 2>/dev/null
    stop_auditd
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

audit_status() { auditctl -s | awk -v k="$1" '$1 == k {print $2}'; }

stop_auditd() {
    [ -n "$saved_enabled" ] && auditctl -d "${audit_rule[@]}" >/dev/null 2>&1
    if [ -n "$auditd_pid" ]; then
        kill -TERM "$auditd_pid" 2>/dev/null
        wait "$auditd_pid" 2>/dev/null
        auditd_pid=
    fi
    if [ -n "$saved_enabled" ]; then
        auditctl -b "$saved_backlog" -e "$saved_enabled" >/dev/null
        saved_enabled=
    fi
    return 0
}

agent_build() { [ "$1" = earlier ] && echo "$earlier" || echo "$build"; }
is_agent() { [ "$1" = qnova ] || [ "$1" = earlier ]; }
peak_kb() { awk '/^VmHWM:/ {print $2}' /proc/"$1"/status; }

start_tool() {
    case $1 in
    qnova | earlier)
        agent_sandbox "$(agent_build "$1")/app" "$work/agent"
        if [ -z "$shipped_logs" ]; then
            jq -f "$here/large-logs.jq" "$work/agent/config.json" >"$work/config.json"
            install -m 0644 "$work/config.json" "$work/agent/config.json"
        fi
        agent_start "$work/agent"
        agent_pid=$AGENT_PID
        ;;
    execsnoop)
        stdbuf -oL execsnoop --max-args 20 >"$work/execsnoop.out" 2>"$work/execsnoop.err" &
        execsnoop_pid=$!
        local i
        for i in $(seq 1 100); do
            /bin/true "qnova-ready-es-$i"
            grep -q qnova-ready-es- "$work/execsnoop.out" 2>/dev/null && return 0
            sleep 0.2
        done
        return 1
        ;;
    auditd)
        if [ "$(audit_status pid)" != 0 ]; then
            echo "pressure: another audit daemon holds the audit socket; auditd skipped" >&2
            return 1
        fi
        saved_enabled=$(audit_status enabled)
        saved_backlog=$(audit_status backlog_limit)
        rm -rf "$work/audit"
        mkdir -p "$work/audit/plugins.d"
        sed -e "s|^log_file = .*|log_file = $work/audit/audit.log|" \
            -e "s|^plugin_dir = .*|plugin_dir = $work/audit/plugins.d|" \
            -e "s|^max_log_file = .*|max_log_file = 16384|" \
            -e "s|^max_log_file_action = .*|max_log_file_action = ignore|" \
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
        return 1
        ;;
    esac
}

stop_tool() {
    case $1 in
    qnova | earlier) agent_stop "$agent_pid" || true; agent_pid= ;;
    execsnoop) kill -INT "$execsnoop_pid"; wait "$execsnoop_pid" || true; execsnoop_pid= ;;
    auditd) stop_auditd ;;
    esac
}

tool_pid() {
    case $1 in
    qnova | earlier) echo "$agent_pid" ;;
    execsnoop) echo "$execsnoop_pid" ;;
    auditd) echo "$auditd_pid" ;;
    esac
}

tool_files() {  # <tool> [service]
    case $1 in
    qnova | earlier) echo "$work/agent/events/${2:-os}"/*.json ;;
    execsnoop) echo "$work/execsnoop.out" ;;
    auditd) echo "$work"/audit/audit.log* ;;
    esac
}

# Distinct "<marker>-<worker>-<index>" in the files.
count_marker() {  # <marker> <files...>
    local marker=$1
    shift
    { cat "$@" 2>/dev/null || true; } | { grep -ao "$marker-[0-9]*-[0-9]*" || true; } | sort -u | wc -l
}

count_in() {  # <tool> <service> <marker>
    # shellcheck disable=SC2046
    count_marker "$3" $(tool_files "$1" "$2")
}

# Waits until the process has used less than 5% of a core in each of 4
# seconds in a row, at most <limit> seconds: an agent that fell behind keeps
# writing its logs long after the load ended, and its counts are read after.
wait_idle() {  # <pid> <limit>
    wait_quiet_for "$2" 50000000 cpu_ns "$1"
}

# Distinct marked processes whose event holds a cut argument.
count_cut() {  # <marker> <files...>
    local marker=$1
    shift
    # shellcheck disable=SC2002
    { cat "$@" 2>/dev/null || true; } | { grep -a -e $'\u2026' -e '\\u2026' || true; } |
        { grep -ao "$marker-[0-9]*-[0-9]*" || true; } | sort -u | wc -l
}
cut_line() { grep -ao '[0-9]* processes recorded with their arguments cut while the ring was filling' "$work/agent/agent.err" 2>/dev/null | tail -n 1 | grep -o '^[0-9]*' || echo 0; }

lost_line() { grep -ao 'the ring buffer was full: [0-9]*' "$work/agent/agent.err" 2>/dev/null | tail -n 1 | grep -o '[0-9]*$' || echo 0; }

# --- long command lines ------------------------------------------------------

if [[ " $parts " == *" long "* ]]; then
    table=$out/pressure-long.tsv
    echo -e "agent\tcase\tworkers\tprocesses\tos\tprovenance\talerts\tcut\tpeak_rss_mb\tseconds\tprov_cpu_share" >"$table"
    for agent in $agents; do
        for spec in "16k 3000 4" "40k 2000 10" "80k 1000 20"; do
            read -r name n args <<<"$spec"
            n=$((n / scale))
            start_tool "$agent"
            marker="qpl-$agent-$name-$$"
            prov_before=$(service_thread_ns "$agent_pid" qnova-prov 3)
            started=$(date +%s%N)
            result=$("$execload" "$n" "$long_workers" "$marker" /usr/bin/cat --before /etc/shadow \
                --marker-prefix /nonexistent/ --args "$args" --arg-bytes 4000 --any-status)
            seconds=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$result")
            wait_settled "$n" 10 180 count_in "$agent" alerts "$marker" >/dev/null
            # The provenance thread's share of one core from the start of the
            # load until the last alert was written.
            prov_share=$(awk -v c=$(($(service_thread_ns "$agent_pid" qnova-prov 3) - prov_before)) \
                -v w=$(($(date +%s%N) - started)) 'BEGIN { printf "%.2f", c / w }')
            wait_idle "$agent_pid" 600
            os=$(count_in "$agent" os "$marker")
            provenance=$(count_in "$agent" provenance "$marker")
            alerts=$(count_in "$agent" alerts "$marker")
            # shellcheck disable=SC2046
            cut=$(count_cut "$marker" $(tool_files "$agent" os))
            peak=$(($(peak_kb "$agent_pid") / 1024))
            stop_tool "$agent"
            # What the agent said it lost, to set beside the counts above.
            cp "$work/agent/agent.err" "$out/pressure-long-$agent-$name-$long_workers.err" 2>/dev/null || true
            echo -e "$agent\t$name\t$long_workers\t$n\t$os\t$provenance\t$alerts\t$cut\t$peak\t$seconds\t$prov_share" >>"$table"
            echo "pressure: $agent $name from $long_workers workers: $n processes, os $os, provenance $provenance, alerts $alerts, cut $cut, peak $peak MB, provenance thread $prov_share of a core" >&2
        done
    done
    column -t -s $'\t' "$table"
fi

# --- the storms of the user nobody -------------------------------------------

if [[ " $parts " == *" storms "* ]]; then
    table=$out/pressure-storms.tsv
    echo -e "tool\tstorm\tprocesses\tcaptured\tlost\tcut\tmarked\tmarked_captured\troot_processes\troot_captured\troot_alerts\tring_lost_reported\tring_cut_reported\tpeak_rss_mb\tseconds" >"$table"
    # An executable nobody may run, its path 3.9 KB long (the limit is 4,096).
    long_dir=$work/x
    while [ ${#long_dir} -lt 3900 ]; do long_dir=$long_dir/$(printf 'd%.0s' $(seq 1 100)); done
    mkdir -p "$long_dir"
    cp /bin/true "$long_dir/true"
    chmod -R a+rX "$work/x"
    for tool in ${QNOVA_PRESSURE_TOOLS:-$agents execsnoop auditd}; do
        for storm in ${QNOVA_PRESSURE_STORMS:-paths args marked}; do
            if ! start_tool "$tool"; then
                stop_tool "$tool" || true
                continue
            fi
            marker="qps-$tool-$storm-$$"
            root_marker="qpr-$tool-$storm-$$"
            mark_marker="qpm-$tool-$storm-$$"
            if [ "$storm" = paths ]; then
                n=$((40000 / scale))
                "$execload" 120 1 "$root_marker" /usr/bin/cat --before /etc/shadow --args 0 --rate 1 --any-status >/dev/null &
                root=$!
                result=$("$execload" "$n" 4 "$marker" "$long_dir/true" --rate 316 --user nobody || true)
            else
                n=$((3200 / scale))
                "$execload" 120 1 "$root_marker" /usr/bin/cat --before /etc/shadow --args 0 --rate 20 --any-status >/dev/null &
                root=$!
                # marked: every 11th process of each worker is a short
                # `/bin/true <marker>`, 320 beside the 3,200 long ones.
                short=()
                total=$n
                if [ "$storm" = marked ]; then
                    short=(--short-every 11 --short-marker "$mark_marker")
                    total=$((n * 11 / 10))
                fi
                result=$("$execload" "$total" 8 "$marker" /bin/true \
                    --args 64 --arg-bytes 4095 "${short[@]}" --user nobody || true)
            fi
            wait "$root" || true
            seconds=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$result")
            wait_settled "$n" 10 300 count_in "$tool" os "$marker" >/dev/null
            pid=$(tool_pid "$tool")
            wait_idle "$pid" 600
            captured=$(count_in "$tool" os "$marker")
            root_captured=$(count_in "$tool" os "$root_marker")
            marked=-
            marked_captured=-
            if [ "$storm" = marked ]; then
                marked=$((n / 10))
                marked_captured=$(count_in "$tool" os "$mark_marker")
            fi
            root_alerts=-
            ring=-
            ring_cut=-
            cut=-
            if is_agent "$tool"; then
                wait_settled 120 5 60 count_in "$tool" alerts "$root_marker" >/dev/null
                root_alerts=$(count_in "$tool" alerts "$root_marker")
                ring=$(lost_line)
                ring_cut=$(cut_line)
                cut=$(count_cut "$marker" $(tool_files "$tool" os))
            fi
            peak=$(($(peak_kb "$pid") / 1024))
            stop_tool "$tool"
            echo -e "$tool\t$storm\t$n\t$captured\t$((n - captured))\t$cut\t$marked\t$marked_captured\t120\t$root_captured\t$root_alerts\t$ring\t$ring_cut\t$peak\t$seconds" >>"$table"
            echo "pressure: $tool $storm: $captured/$n of nobody's ($cut cut), marked $marked_captured/$marked, $root_captured/120 of root's ($root_alerts alerts), ring lost $ring, cut $ring_cut, peak $peak MB, $seconds s" >&2
        done
    done
    column -t -s $'\t' "$table"
fi

# --- a deep line of long paths from the user nobody ------------------------------

if [[ " $parts " == *" deep "* ]]; then
    table=$out/pressure-deep.tsv
    echo -e "tool\trun\tnobody_os\tnobody_provenance\tnobody_alerts\troot_os\troot_provenance\troot_alerts\tlongest_provenance_line\tprovenance_rotations\tpeak_rss_mb\tcpu_seconds\tseconds\tudp_dropped_reported" >"$table"
    # A copy of dash and of true in a folder of 3,890 bytes, which nobody may run.
    deep_dir=$work/y
    while [ ${#deep_dir} -lt 3790 ]; do deep_dir=$deep_dir/$(printf 'e%.0s' $(seq 1 99)); done
    deep_dir=$deep_dir/$(printf 'e%.0s' $(seq 1 $((3890 - ${#deep_dir} - 1))))
    mkdir -p "$deep_dir"
    cp /usr/bin/dash "$deep_dir/dash"
    cp /usr/bin/true "$deep_dir/true"
    chmod -R a+rX "$work/y"
    # Each level starts the next and waits for it (the command after it keeps
    # dash from exec'ing in place); the last runs the programs.
    deep_script='if [ "$1" -gt 1 ]; then "$QD/dash" -c "$QS" nest $(($1 - 1)); s=$?; else i=0; while [ $i -lt $QN ]; do "$QD/true" "$QW-0-$i"; i=$((i + 1)); done; fi'
    deep_n=$((2000 / scale))
    shipped_logs=1
    for tool in ${QNOVA_PRESSURE_TOOLS:-$agents execsnoop auditd}; do
        for run in $(seq 1 "${QNOVA_PRESSURE_DEEP_RUNS:-1}"); do
            if ! start_tool "$tool"; then
                stop_tool "$tool" || true
                continue
            fi
            marker="qpn-$tool-$run-$$"
            root_marker="qpr-$tool-deep-$run-$$"
            follower_pids=()
            if is_agent "$tool"; then
                for stage in os provenance alerts; do
                    "$logfollow" "$work/agent/events/$stage" "$work/follow-$stage.stats" "$marker-" "$root_marker-" \
                        >"$work/follow-$stage.out" &
                    follower_pids+=($!)
                done
                cpu_before=$(cpu_ns "$agent_pid")
            fi
            t0=$(date +%s.%N)
            "$execload" 120 1 "$root_marker" /usr/bin/cat --before /etc/shadow --args 0 \
                --rate "${QNOVA_PRESSURE_ROOT_RATE:-4}" --any-status >/dev/null &
            root=$!
            env -i PATH=/usr/bin:/bin QD="$deep_dir" QS="$deep_script" QN="$deep_n" QW="$marker" \
                setpriv --reuid=nobody --regid=nogroup --clear-groups "$deep_dir/dash" -c "$deep_script" nest 128 || true
            wait "$root" || true
            pid=$(tool_pid "$tool")
            if is_agent "$tool"; then
                # Whole markers only: the followers' own command lines are in events/os.
                count_followed() { grep -c "^$1-[0-9]*-[0-9]*$" "$work/follow-$2.out" || true; }
                # Until the counts stop growing, not until the agent is idle:
                # on a shared machine it keeps capturing everyone else's processes.
                wait_settled "$deep_n" 10 300 count_followed "$marker" provenance >/dev/null
                wait_settled 120 10 300 count_followed "$root_marker" alerts >/dev/null
                wait_settled 120 5 60 count_followed "$root_marker" provenance >/dev/null
                seconds=$(echo "$(date +%s.%N) - $t0" | bc)
                cpu=$(echo "scale=1; ($(cpu_ns "$pid") - $cpu_before) / 1000000000" | bc)
                kill -TERM "${follower_pids[@]}"
                wait "${follower_pids[@]}" || true
                follower_pids=()
                counts=()
                for m in "$marker" "$root_marker"; do
                    for stage in os provenance alerts; do counts+=("$(count_followed "$m" "$stage")"); done
                done
                longest=$(sed -n 's/.*longest_marked=\([0-9]*\).*/\1/p' "$work/follow-provenance.stats")
                files=$(sed -n 's/.*files=\([0-9]*\).*/\1/p' "$work/follow-provenance.stats")
                dropped=$(grep -ao 'the kernel dropped [0-9]*' "$work/agent/agent.err" | grep -o '[0-9]*$' | sort -n | tail -n 1 || true)
            else
                wait_settled "$deep_n" 10 300 count_in "$tool" os "$marker" >/dev/null
                seconds=$(echo "$(date +%s.%N) - $t0" | bc)
                counts=("$(count_in "$tool" os "$marker")" - - "$(count_in "$tool" os "$root_marker")" - -)
                longest=- files=- cpu=- dropped=-
            fi
            peak=$(($(peak_kb "$pid") / 1024))
            stop_tool "$tool"
            echo -e "$tool\t$run\t${counts[0]}\t${counts[1]}\t${counts[2]}\t${counts[3]}\t${counts[4]}\t${counts[5]}\t$longest\t$((${files/-/1} - 1))\t$peak\t$cpu\t$seconds\t${dropped:-0}" >>"$table"
            echo "pressure: $tool deep $run: nobody's $deep_n: ${counts[*]:0:3}; root's 120: ${counts[*]:3:3}; longest provenance line $longest; peak $peak MB; cpu $cpu s" >&2
        done
    done
    shipped_logs=
    column -t -s $'\t' "$table"
fi

# --- resident memory while many distinct processes start -----------------------

if [[ " $parts " == *" rss "* ]]; then
    table=$out/pressure-rss.tsv
    samples=$out/pressure-rss-samples.tsv
    echo -e "agent\tprocesses\tcaptured\trss_start_mb\trss_end_mb\tpeak_rss_mb\tseconds" >"$table"
    echo -e "agent\tsecond\trss_kb" >"$samples"
    for agent in $agents; do
        start_tool "$agent"
        start_kb=$(rss_kb "$agent_pid")
        (
            t0=$(date +%s)
            while kill -0 "$agent_pid" 2>/dev/null; do
                echo -e "$agent\t$(($(date +%s) - t0))\t$(rss_kb "$agent_pid")"
                sleep 2
            done
        ) >>"$samples" &
        sampler_pid=$!
        marker="qpd-$agent-$$"
        result=$("$execload" "$distinct" 4 "$marker")
        seconds=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$result")
        wait_settled "$distinct" 10 300 count_in "$agent" os "$marker" >/dev/null
        wait_idle "$agent_pid" 600
        captured=$(count_in "$agent" os "$marker")
        end_kb=$(rss_kb "$agent_pid")
        peak=$(($(peak_kb "$agent_pid") / 1024))
        kill "$sampler_pid" 2>/dev/null || true
        sampler_pid=
        stop_tool "$agent"
        echo -e "$agent\t$distinct\t$captured\t$((start_kb / 1024))\t$((end_kb / 1024))\t$peak\t$seconds" >>"$table"
        echo "pressure: $agent rss: $captured/$distinct, $((start_kb / 1024)) -> $((end_kb / 1024)) MB, peak $peak MB" >&2
    done
    column -t -s $'\t' "$table"
fi

# --- CPU per process -------------------------------------------------------------

if [[ " $parts " == *" cpu "* ]]; then
    table=$out/pressure-cpu.tsv
    echo -e "agent\tworkers\tround\tprocesses\tcaptured\tcpu_us_per_process" >"$table"
    for round in $(seq 1 "$rounds"); do
        for agent in $agents; do
            start_tool "$agent"
            for workers in 1 8; do
                marker="qpc-$agent-$workers-$round-$$"
                before=$(cpu_ns "$agent_pid")
                "$execload" "$cpu_processes" "$workers" "$marker" >/dev/null
                wait_settled "$cpu_processes" 3 60 count_in "$agent" os "$marker" >/dev/null
                wait_quiet cpu_ns "$agent_pid"
                after=$(cpu_ns "$agent_pid")
                captured=$(count_in "$agent" os "$marker")
                echo -e "$agent\t$workers\t$round\t$cpu_processes\t$captured\t$(((after - before) / 1000 / cpu_processes))" >>"$table"
            done
            stop_tool "$agent"
        done
    done
    # Ranges over the rounds, per agent and worker count.
    awk -F'\t' 'NR > 1 { k = $1 "\t" $2; if (!(k in lo) || $6 < lo[k]) lo[k] = $6; if ($6 > hi[k]) hi[k] = $6; n[k]++ }
        END { print "agent\tworkers\trounds\tcpu_us_per_process_min\tcpu_us_per_process_max"
              for (k in n) print k "\t" n[k] "\t" lo[k] "\t" hi[k] }' "$table" | sort >"$out/pressure-cpu-ranges.tsv"
    column -t -s $'\t' "$out/pressure-cpu-ranges.tsv"
fi
