// SPDX-License-Identifier: GPL-2.0
/* Test-only writer of arbitrary ring-buffer records: it shares the pinned ring
 * with the probes and copies whatever bytes the test put in `record` into it,
 * so malformed records reach the agent's reader through the real ring. Run by
 * the test with BPF_PROG_TEST_RUN. */

#define DataType vmlinux_DataType
#include "vmlinux.h"
#undef DataType

#include <bpf/bpf_helpers.h>

#include "qnova/audit/linux/bpf/BpfSharedMaps.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"

char LICENSE[] SEC("license") = "GPL";

/* Set by the test before a run. */
char record[PROCESS_RECORD_MAX];
__u32 record_size;
/* Where each run writes its run number into the record; beyond the record: nowhere. */
__u32 stamp_offset = 0xffffffff;
__u32 runs;
__u32 failed; /* copies the full ring refused */

SEC("xdp")
int write_record(struct xdp_md *ctx)
{
    /* Checked in the registers that index: older verifiers (6.1) do not carry
     * a bound to another copy of the value, and clang would fold the two tests
     * of `size` into one range test on a copy. */
    __u32 size = record_size;
    if (size == 0)
        return XDP_PASS;
    barrier_var(size);
    if (size > sizeof(record))
        return XDP_PASS;
    __u32 offset = stamp_offset;
    barrier_var(offset);
    if (offset <= sizeof(record) - sizeof(__u32))
        *(__u32 *)&record[offset] = runs;
    runs++;
    if (bpf_ringbuf_output(&buffer, record, size, 0) != 0)
        failed++;
    return XDP_PASS;
}
