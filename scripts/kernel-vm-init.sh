#!/bin/busybox sh
# The init of the kernel test VM (see kernel-vm.sh). As PID 1 on the initramfs
# it copies itself onto a tmpfs and switches root there: the initramfs's own
# root cannot be pivoted away, and the tests pivot a mount namespace's root.
# Then it runs the checks and writes each verdict to the serial console, ending
# with one "QNOVA-VM-RESULT: PASS" or "QNOVA-VM-RESULT: FAIL" line, and powers
# the machine off. The host reads nothing else back.
bb=/bin/busybox
. /etc/qnova-vm.conf

if [ "$$" = 1 ] && [ "${1:-}" != stage2 ]; then
    $bb mkdir -p /newroot
    $bb mount -t tmpfs -o size=90% tmpfs /newroot
    for entry in /*; do
        case "$entry" in /newroot | /proc | /sys | /dev) continue ;; esac
        $bb cp -a "$entry" /newroot/
    done
    $bb mkdir -p /newroot/proc /newroot/sys /newroot/dev
    exec $bb switch_root /newroot /init stage2
fi

export PATH=/usr/sbin:/usr/bin HOME=/root TERM=dumb LANG=C.UTF-8
# The tests that need root fail rather than skip when CI is set.
export CI=1 QNOVA_SOURCE_DIR="$QNOVA_VM_SOURCE"

$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
$bb mkdir -p /dev/pts /dev/shm /run /tmp /sys/fs/bpf /sys/kernel/tracing
$bb mount -t devpts devpts /dev/pts
$bb mount -t tmpfs tmpfs /dev/shm
$bb mount -t tmpfs tmpfs /run
# No tmpfs over /tmp: the root is one already, and a build under /tmp (a CI
# clone) must stay in view at the path its binaries were built for.
$bb chmod 1777 /tmp
$bb mount -t cgroup2 cgroup2 /sys/fs/cgroup
$bb mount -t tracefs tracefs /sys/kernel/tracing
$bb mount -t bpf bpf /sys/fs/bpf
$bb ip link set lo up
$bb hostname qnova-vm
# The console is a slow emulated UART: keep the kernel's own lines off it.
echo 1 > /proc/sys/kernel/printk

failures=0
say() { echo "QNOVA-VM: $*"; }
pass() { say "PASS $*"; }
fail() {
    say "FAIL $*"
    failures=$((failures + 1))
}
# Prints a file's last lines, each marked, so a failure's evidence is on the console.
show() {
    $bb tail -n "${2:-80}" "$1" | $bb sed 's/^/    | /'
}

say "kernel $($bb uname -r), $($bb nproc) CPUs"

# Every eBPF object on its own: the verifier's verdict, and the instructions it
# processed per program (bpftool -d has the kernel log its statistics).
load_programs() {
    local object stem
    for object in /qnova-vm/bpf/*.bpf.o; do
        stem=$($bb basename "$object" .bpf.o)
        if bpftool -d prog loadall "$object" "/sys/fs/bpf/qnova-vm-$stem" > /tmp/load.log 2>&1; then
            pass "verifier accepts every program of $stem"
            $bb awk -v stem="$stem" '
                /-- BEGIN PROG LOAD LOG --/ { split($0, quoted, "\047"); prog = quoted[2] }
                /^processed [0-9]+ insns/ { print "QNOVA-VM: insns " stem " " prog " " $2 }' /tmp/load.log
        else
            fail "verifier refuses a program of $stem; the log ends:"
            $bb grep -v '^libbpf: \(elf\|sec\|map\|CO-RE\)' /tmp/load.log | $bb tail -n 60 | $bb sed 's/^/    | /'
        fi
    done
    # A fresh BPF file system: nothing pinned here reaches the tests.
    $bb umount /sys/fs/bpf
    $bb mount -t bpf bpf /sys/fs/bpf
}

# The tests that may skip here, each with the reason that holds on this VM
# (a line "Suite.Name) echo 'why' ;;"); a skip of any other test fails the
# stage, as a test that cannot run here checks nothing.
skip_reason() {
    case "$1" in
        *) return 1 ;;
    esac
}

# Each test in a process of its own, as ctest runs them. A skipped test ends
# with status 0 too: only gtest's own line tells it from a pass.
run_tests() {
    local binary=$1 filter=$2 limit=$3 name status begun took why
    for name in $("$binary" --gtest_list_tests --gtest_filter="$filter" |
                  $bb awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'); do
        begun=$($bb date +%s)
        $bb timeout -s KILL "$limit" "$binary" --gtest_filter="$name" > /tmp/test.log 2>&1
        status=$?
        took="$(($($bb date +%s) - begun)) s"
        if [ "$status" = 0 ] && $bb grep -q '^\[  SKIPPED \]' /tmp/test.log; then
            if why=$(skip_reason "$name"); then
                say "SKIP $name ($took): $why"
            else
                say "SKIP $name ($took)"
                fail "$name skipped, which no test but those listed may do here; its output:"
                show /tmp/test.log 40
            fi
        elif [ "$status" = 0 ]; then
            pass "$name ($took)"
        else
            fail "$name (exit status $status after $took)"
            show /tmp/test.log 120
        fi
    done
}

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
    local i=0
    while [ "$i" -lt "$2" ]; do
        eval "$1" && return 0
        $bb sleep 1
        i=$((i + 1))
    done
    return 1
}

# The shipped agent with the shipped configuration and rules, and the README's
# "Try it" commands as a user would type them.
try_agent() {
    local app=$QNOVA_VM_BUILD/app events agent
    events=$app/events
    cd "$app" || return
    ./qnova-agent > /tmp/agent.out 2> /tmp/agent.err &
    agent=$!
    if ! wait_for "[ -s $events/os/event_logging.json ]" 120; then
        fail "the shipped agent wrote no event (running: $($bb kill -0 $agent 2>/dev/null && echo yes || echo no)); its standard error:"
        show /tmp/agent.err
        say "each object's verifier log:"
        load_programs
        $bb kill $agent 2>/dev/null
        cd /
        return
    fi
    pass "the shipped agent started and writes events/os"
    # Let the pipeline settle: its services come up one after another.
    $bb sleep 2

    # In bash, as a user types them: busybox's shell would run its own applets.
    bash -s <<'EOF' || fail "the \"Try it\" commands did not all run"
set -e
cat /etc/shadow > /dev/null
echo cW5vdmEtdm0K | base64 -d > /dev/null
ncat -lk 127.0.0.1 40001 > /dev/null &
ncat -lk 127.0.0.1 40002 > /dev/null &
until ncat -z 127.0.0.1 40001 && ncat -z 127.0.0.1 40002; do sleep 0.2; done
nc -e /bin/true 127.0.0.1 40001
# The shell's creation must reach provenance before its connection does.
sleep 3
bash -c 'exec 3<>/dev/tcp/127.0.0.1/40002; echo qnova-vm >&3'
kill %1 %2
EOF

    local check
    check() {
        if wait_for "$2" 90; then pass "$1"; else fail "$1"; fi
    }
    check "cat /etc/shadow is /usr/bin/cat in events/os" \
        "$bb grep -q '\"executable\":\"/usr/bin/cat\"' $events/os/event_logging.json"
    check "the shell's connection in events/os has its Community ID" \
        "$bb grep '\"message\":\"Network_Connection\"' $events/os/event_logging.json | $bb grep '\"port\":40002' | $bb grep -q '\"community_id\":\"1:[A-Za-z0-9+/]\{27\}=\"'"
    check "events/provenance has process chains and path events" \
        "$bb grep -q '\"parent_processes\"' $events/provenance/event_logging.json && $bb grep -q '\"message\":\"Graph\"' $events/provenance/event_logging.json"
    check "events/aggregation has events" "[ -s $events/aggregation/event_logging.json ]"
    for title in "Password Hash File Read With cat" "Base64 Decoding On The Command Line" \
        "Netcat Runs A Program For Its Peer" "Shell Opens A Network Connection Itself"; do
        check "alert \"$title\"" "$bb grep -qF '\"name\":\"$title\"' $events/alerts/event_logging.json"
    done

    $bb kill -TERM $agent
    wait $agent
    local status=$?
    if [ "$status" = 15 ]; then
        pass "SIGTERM ends the shipped agent with status 15"
    else
        fail "the shipped agent ended with status $status; its standard error:"
        show /tmp/agent.err
    fi
    if [ "$failures" != 0 ]; then
        say "the agent's standard error:"
        show /tmp/agent.err
        for folder in os alerts; do
            say "the last events of events/$folder:"
            show "$events/$folder/event_logging.json" 10
        done
    fi
    cd /
}

# nf_tables' NAT for the tests that set it up: a module that does not load
# fails here, by name, as well as in those tests.
load_modules() {
    local name
    for name in $($bb cat /qnova-vm/modules/order); do
        if ! $bb insmod "/qnova-vm/modules/$name.ko" > /tmp/insmod.log 2>&1; then
            fail "module $name does not load, so nf_tables' NAT cannot be set up here:"
            show /tmp/insmod.log 20
            return
        fi
    done
    pass "modules loaded:$($bb cat /qnova-vm/modules/order)"
}

started=$($bb date +%s)
step() {
    say "step $1 at $(($($bb date +%s) - started)) s"
}
step "load"
load_programs
step "modules"
load_modules
step "kernel tests"
run_tests "$QNOVA_VM_BUILD/tests/qnova/audit/linux/kernel/qnova_audit_linux_kernel_tests" "$QNOVA_VM_KERNEL_FILTER" 300
step "agent tests"
run_tests "$QNOVA_VM_BUILD/tests/app/agent/qnova_app_agent_tests" "$QNOVA_VM_AGENT_FILTER" 300
step "shipped agent"
try_agent
step "end"

if [ "$failures" = 0 ]; then
    say "every check passed"
    echo "QNOVA-VM-RESULT: PASS"
else
    say "$failures checks failed"
    echo "QNOVA-VM-RESULT: FAIL"
fi
$bb sync
$bb poweroff -f
