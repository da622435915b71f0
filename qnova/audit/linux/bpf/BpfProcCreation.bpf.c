// SPDX-License-Identifier: GPL-2.0
/* Process-creation probes: every successful exec (execve and execveat) and
 * every fork/clone (threads included) becomes one ProcessCreationMap record in
 * the shared ring buffer, sized to what it carries. */

/* The kernel's BTF has a struct of this name; keep it out of our way. */
#define DataType vmlinux_DataType
#include "vmlinux.h"
#undef DataType

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "qnova/audit/linux/bpf/BpfSharedMaps.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"

char LICENSE[] SEC("license") = "GPL";

/* A record is built here, then only its used bytes go to the ring. */
struct ProcessScratch {
    ProcessCreationMap header;
    char text[PROCESS_TEXT_MAX];
    /* Where the tail of an over-long argument is read to find its end. */
    char skipped[ARG_LEN_MAX];
};

/* One entry per CPU, keyed by the CPU number: a per-CPU array cannot hold an
 * entry this large. The exec tracepoint runs with preemption disabled, so no
 * other program run can take the entry of its CPU while it builds a record.
 * User space sets the entry count to the number of possible CPUs. */
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ProcessScratch);
} process_scratch SEC(".maps");

/* The kernel refuses a single argument longer than 32 pages (MAX_ARG_STRLEN);
 * reads of a slot's length each, past the first, find the end of any of them. */
#define SKIP_READS_MAX (32 * 4096 / (ARG_LEN_MAX - 1) + 1)

struct ArgumentWalk {
    unsigned long next; /* user address of the next argument */
    unsigned long end;  /* end of the argument area */
    __u32 used;         /* bytes of text written */
    __s32 argc;
};

/* The end of an argument whose first ARG_LEN_MAX - 1 bytes were copied, or 0
 * when it cannot be found. */
static __always_inline unsigned long argument_end(struct ProcessScratch *scratch, unsigned long tail)
{
    for (int i = 0; i < SKIP_READS_MAX; i++) {
        long n = bpf_probe_read_user_str(scratch->skipped, sizeof(scratch->skipped), (const void *)tail);
        if (n <= 0)
            return 0;
        if (n < ARG_LEN_MAX)
            return tail + n;
        tail += ARG_LEN_MAX - 1;
    }
    return 0;
}

static long copy_argument(__u64 index, void *context)
{
    struct ArgumentWalk *walk = context;
    __u32 cpu = bpf_get_smp_processor_id();
    struct ProcessScratch *scratch = bpf_map_lookup_elem(&process_scratch, &cpu);
    if (!scratch || walk->next >= walk->end)
        return 1;
    __u32 used = walk->used;
    if (used > PROCESS_TEXT_MAX - ARG_LEN_MAX)
        return 1;
    long n = bpf_probe_read_user_str(&scratch->text[used], ARG_LEN_MAX, (const void *)walk->next);
    if (n <= 0)
        return 1;
    walk->used = used + n;
    walk->argc++;
    /* A longer argument was cut to its slot; the next one starts after its
     * real end. */
    walk->next = n < ARG_LEN_MAX ? walk->next + n : argument_end(scratch, walk->next + ARG_LEN_MAX - 1);
    return walk->next == 0;
}

/* Copies at most FILENAME_LEN_MAX - 1 bytes of a kernel string to `used` and
 * returns its length without the terminator (0 when it cannot be read). */
static __always_inline __u32 copy_name(struct ProcessScratch *scratch, __u32 used, const void *name)
{
    if (!name || used > PROCESS_TEXT_MAX - FILENAME_LEN_MAX)
        return 0;
    long n = bpf_probe_read_kernel_str(&scratch->text[used], FILENAME_LEN_MAX, name);
    return n > 0 ? (__u32)(n - 1) : 0;
}

/* Sends the header and `used` bytes of text; a record the full ring refuses is
 * counted, never lost silently. */
static __always_inline void send_record(struct ProcessScratch *scratch, __u32 used)
{
    __u64 size = sizeof(scratch->header) + used;
    if (size > sizeof(scratch->header) + sizeof(scratch->text) ||
        bpf_ringbuf_output(&buffer, scratch, size, 0) != 0)
        count_lost_record();
}

/* After the point of no return of an exec: only calls that succeed are seen,
 * the task runs its new image, and its arguments sit in the new address space
 * between arg_start and arg_end. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(bpf_prog, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
    __u32 cpu = bpf_get_smp_processor_id();
    struct ProcessScratch *scratch = bpf_map_lookup_elem(&process_scratch, &cpu);
    if (!scratch) {
        count_lost_record();
        return 0;
    }

    ProcessCreationMap *header = &scratch->header;
    header->type = TYPE_PROCESS_CREATION;
    struct task_struct *parent = BPF_CORE_READ(task, real_parent);
    header->pPid = BPF_CORE_READ(parent, tgid);
    /* The exec made the calling thread the leader of its process. */
    header->pid = BPF_CORE_READ(task, tgid);
    header->uid = (__u32)bpf_get_current_uid_gid();

    __u32 used = copy_name(scratch, 0, BPF_CORE_READ(parent, mm, exe_file, f_path.dentry, d_name.name));
    header->parentFilenameLength = used;
    /* The path the caller handed to exec: the one that was found and runs. */
    header->filenameLength = copy_name(scratch, used, BPF_CORE_READ(bprm, filename));
    used += header->filenameLength;

    struct ArgumentWalk walk = {
        .next = BPF_CORE_READ(task, mm, arg_start),
        .end = BPF_CORE_READ(task, mm, arg_end),
        .used = used,
        .argc = 0,
    };
    int argc = BPF_CORE_READ(bprm, argc);
    if (argc > 0)
        bpf_loop(argc < ARGC_MAX ? argc : ARGC_MAX, copy_argument, &walk, 0);
    header->argc = walk.argc;
    header->argsLength = walk.used - used;

    send_record(scratch, walk.used);
    return 0;
}

SEC("raw_tracepoint/sched_process_fork")
int qnova_sched_process_fork(struct bpf_raw_tracepoint_args *ctx)
{
    struct task_struct *parent = (struct task_struct *)ctx->args[0];
    struct task_struct *child = (struct task_struct *)ctx->args[1];

    /* Small enough for the stack: two command names. */
    struct {
        ProcessCreationMap header;
        char text[2 * COMM_LEN];
    } record;
    __builtin_memset(&record, 0, sizeof(record));
    ProcessCreationMap *header = &record.header;
    header->type = TYPE_PROCESS_CREATION;
    if (bpf_core_read(&header->pPid, sizeof(header->pPid), &parent->tgid) < 0 ||
        bpf_core_read(&header->pid, sizeof(header->pid), &child->tgid) < 0)
        return 0;
    header->uid = (__u32)bpf_get_current_uid_gid();
    /* A new child still carries its parent's command name. */
    long n = bpf_core_read_str(&record.text[0], COMM_LEN, &parent->comm);
    __u32 used = n > 0 ? (__u32)(n - 1) : 0;
    header->parentFilenameLength = used;
    n = bpf_core_read_str(&record.text[used & (COMM_LEN - 1)], COMM_LEN, &child->comm);
    header->filenameLength = n > 0 ? (__u32)(n - 1) : 0;
    used += header->filenameLength;
    header->argsLength = 0;
    header->argc = 0;

    __u64 size = sizeof(record.header) + used;
    if (size > sizeof(record) || bpf_ringbuf_output(&buffer, &record, size, 0) != 0)
        count_lost_record();
    return 0;
}
