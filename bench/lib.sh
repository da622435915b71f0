# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# Shell helpers shared by the whole-process benchmarks and the soak run:
# a private mount namespace for the agent's kernel file systems, an agent
# started from a throw-away copy of its build folder, and readings of CPU time
# and resident memory from /proc. Sourced, never run.

# Re-runs the calling script inside a mount namespace of its own, where tracefs
# and a private BPF file system are mounted: the agent's pinned ring buffer then
# dies with the run and the host's pins are never touched.
enter_private_mounts() {
    if [ -z "${QNOVA_BENCH_PRIVATE_NS:-}" ]; then
        QNOVA_BENCH_PRIVATE_NS=1 exec unshare -m bash "$0" "$@"
    fi
    mount --make-rprivate /
    mountpoint -q /sys/kernel/tracing || mount -t tracefs tracefs /sys/kernel/tracing
    mount -t bpf bpf /sys/fs/bpf
}

# Sets build and out (absolute paths of the build folder and the output
# folder, made if missing) and work (a fresh temporary folder) for script <name>.
bench_folders() {
    build=$(cd "$2" && pwd)
    out=$(mkdir -p "$3" && cd "$3" && pwd)
    work=$(mktemp -d "/tmp/qnova-$1.XXXXXX")
}

# Turns on the kernel's run statistics of eBPF programs
# (kernel.bpf_stats_enabled) until the script exits; then they are restored and
# the work folder of bench_folders removed.
bpf_stats_on() {
    saved_stats=$(sysctl -n kernel.bpf_stats_enabled)
    trap 'sysctl -q -w kernel.bpf_stats_enabled="$saved_stats"; rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM HUP
    sysctl -q -w kernel.bpf_stats_enabled=1
}

# CPU time (ns) a process has spent so far, all its live threads summed
# (first field of each thread's schedstat: time on a CPU).
cpu_ns() {
    local pid=$1 sum=0 t v
    for t in /proc/"$pid"/task/*/schedstat; do
        read -r v _ <"$t" 2>/dev/null || continue
        sum=$((sum + v))
    done
    echo "$sum"
}

# "tid ns name" per live thread of a process, in thread-id order (creation
# order); the name is the thread's own (comm).
thread_cpu_ns() {
    local pid=$1 t v name
    for t in $(find /proc/"$pid"/task -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n); do
        read -r v _ <"/proc/$pid/task/$t/schedstat" 2>/dev/null || continue
        read -r name <"/proc/$pid/task/$t/comm" 2>/dev/null || name=-
        echo "$t $v $name"
    done
}

# CPU time (ns) of the service thread named <name>; in a build whose threads
# carry no names, of the <index>-th thread in creation order (1 is the
# start-up thread, then audit, provenance, aggregation, sigma...).
service_thread_ns() {  # <pid> <name> <index>
    thread_cpu_ns "$1" | awk -v name="$2" -v index_="$3" '
        $3 == name { named = $2 } NR == index_ + 0 { nth = $2 }
        END { print (named != "" ? named : (nth != "" ? nth : 0)) }'
}

rss_kb() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status; }

# Copies the built agent, its default configuration and rules into a fresh
# folder (root-owned, not writable by others, as the agent demands).
agent_sandbox() {
    local build_app=$1 dest=$2
    rm -rf "$dest"
    mkdir -p "$dest"
    cp "$build_app/qnova-agent" "$build_app/config.json" "$dest/"
    cp -r "$build_app/rules" "$dest/rules"
    chmod -R go-w "$dest"
}

# Starts the agent of a sandbox and waits until its process probe reports a
# process of ours in the audit service's event log; sets AGENT_PID (the agent
# is a child of the calling shell, so agent_stop can read its exit status).
# The default configuration binds fixed loopback ports: when another run holds
# them, the start is retried for a while.
agent_start() {
    local dir=$1 attempt pid i
    for attempt in $(seq 1 30); do
        (cd "$dir" && exec ./qnova-agent >agent.out 2>>agent.err) &
        pid=$!
        for i in $(seq 1 150); do
            if ! kill -0 "$pid" 2>/dev/null; then
                break
            fi
            /bin/true "qnova-ready-$pid-$i"
            if cat "$dir"/events/os/*.json 2>/dev/null | grep -q "qnova-ready-$pid-"; then
                AGENT_PID=$pid
                return 0
            fi
            sleep 0.2
        done
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        echo "agent_start: the agent did not come up (attempt $attempt): $(tail -n 2 "$dir/agent.err" | tr '\n' ' ')" >&2
        sleep 2
    done
    return 1
}

# Ends the agent with SIGTERM; fails unless it leaves with status 15.
agent_stop() {
    local pid=$1 status=0
    kill -TERM "$pid"
    wait "$pid" || status=$?
    if [ "$status" -ne 15 ]; then
        echo "agent_stop: the agent left with status $status, not 15" >&2
        return 1
    fi
}

# The start that the single-agent runs share: folders for run <name> (see
# bench_folders), a trap that stops the agent and removes the work folder on
# any exit, and the agent of a fresh sandbox started and given <warm-up>
# seconds before the caller measures.
start_warm_agent() {
    bench_folders "$1" "$2" "$3"
    AGENT_PID=
    trap '[ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
    agent_sandbox "$build/app" "$work/agent"
    agent_start "$work/agent"
    sleep "$4"
}

# Waits until `count_cmd` (a command printing a number) stops growing for
# `quiet` seconds or reaches `target`, at most `limit` seconds; prints the count.
wait_settled() {
    local target=$1 quiet=$2 limit=$3
    shift 3
    local last=-1 now stable=0 waited=0
    while :; do
        now=$("$@")
        if [ "$now" -ge "$target" ]; then
            break
        fi
        if [ "$now" -eq "$last" ]; then
            stable=$((stable + 1))
        else
            stable=0
        fi
        if [ "$stable" -ge $((quiet * 5)) ] || [ "$waited" -ge $((limit * 5)) ]; then
            break
        fi
        last=$now
        waited=$((waited + 1))
        sleep 0.2
    done
    echo "$now"
}

# Waits until `cpu_cmd` (a command printing CPU nanoseconds) has grown by
# less than <ns> in each of 4 seconds in a row, at most <seconds> seconds.
wait_quiet_for() {  # <seconds> <ns> <cpu_cmd...>
    local limit=$1 threshold=$2 before after quiet=0 i
    shift 2
    before=$("$@")
    for i in $(seq 1 "$limit"); do
        sleep 1
        after=$("$@")
        if [ $((after - before)) -lt "$threshold" ]; then
            quiet=$((quiet + 1))
            [ "$quiet" -ge 4 ] && return 0
        else
            quiet=0
        fi
        before=$after
    done
}

# Less than 2% of a core, at most 30 seconds: longer than a listener holds a
# batch after its last datagram (1 s of silence), twice over for the two hops
# behind the audit service.
wait_quiet() {
    wait_quiet_for 30 20000000 "$@"
}
