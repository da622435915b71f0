// SPDX-License-Identifier: GPL-2.0
/* Test-only program the verifier refuses: it indexes a map value with a
 * number it never bounds, as a probe that forgot a check would. Loaded
 * through the agent's own load step to see what a refused program reports. */

#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, char[64]);
} values SEC(".maps");

SEC("xdp")
int qnova_unbounded_index(struct xdp_md *ctx)
{
    __u32 slot = 0;
    char *value = bpf_map_lookup_elem(&values, &slot);
    if (!value)
        return XDP_PASS;
    /* Never negative, never bounded above. */
    __u64 index = *(__u64 *)value >> 1;
    value[index] = 1;
    return XDP_PASS;
}
