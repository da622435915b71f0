#ifndef QNOVA_AUDIT_LINUX_BPF_BPFSHAREDMAPS_H
#define QNOVA_AUDIT_LINUX_BPF_BPFSHAREDMAPS_H
/* The one ring buffer every probe object writes into, and the count of the
 * records it had no room for. Each object declares both identically and pins
 * them by name, so the object loaded first creates them under the pin
 * directory and every later object (and the next run) reuses them: user space
 * reads a single ring and a single count. Include after the kernel types. */

#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    /* 16 MiB: a process record takes its header and its texts, a few
     * hundred bytes for a typical exec, so the ring holds tens of thousands. */
    __uint(max_entries, 16 * 1024 * 1024);
    __uint(pinning, LIBBPF_PIN_BY_NAME);
} buffer SEC(".maps");

/* Records lost because the ring was full, per CPU (slot 0); user space sums
 * the CPUs. Never reset: the reader compares with what it last saw. A network
 * record is taken back once its socket is reported after all, so a CPU's
 * slot may wrap below zero: only the sum, modulo 2^64, means anything. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
    __uint(pinning, LIBBPF_PIN_BY_NAME);
} lost_records SEC(".maps");

static __always_inline void count_lost_record(void)
{
    __u32 slot = 0;
    __u64 *lost = bpf_map_lookup_elem(&lost_records, &slot);
    if (lost)
        __sync_fetch_and_add(lost, 1);
}

static __always_inline void uncount_lost_record(void)
{
    __u32 slot = 0;
    __u64 *lost = bpf_map_lookup_elem(&lost_records, &slot);
    if (lost)
        __sync_fetch_and_add(lost, (__u64)-1);
}

#endif
