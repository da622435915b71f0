#ifndef QNOVA_AUDIT_LINUX_BPF_BPFSHAREDMAPS_H
#define QNOVA_AUDIT_LINUX_BPF_BPFSHAREDMAPS_H
/* The one ring buffer every probe object writes into. Each object declares it
 * identically and pins it by name, so the object loaded first creates it under
 * the pin directory and every later object (and the next run) reuses it: user
 * space reads a single ring. Include after the kernel types. */

#include <bpf/bpf_helpers.h>

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    /* 16 MiB: at most 62 unread process records (270356 bytes each). */
    __uint(max_entries, 16 * 1024 * 1024);
    __uint(pinning, LIBBPF_PIN_BY_NAME);
} buffer SEC(".maps");

#endif
