// SPDX-License-Identifier: GPL-2.0
/* Process-creation probes: every execve call and every fork/clone (threads
 * included) becomes one ProcessCreationMap record in the shared ring buffer. */

/* The kernel's BTF has a struct of this name; keep it out of our way. */
#define DataType vmlinux_DataType
#include "vmlinux.h"
#undef DataType

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "qnova/audit/linux/bpf/BpfSharedMaps.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"

char LICENSE[] SEC("license") = "GPL";

/* Record of the sys_enter_execve tracepoint (its "format" file in tracefs). */
struct execve_args {
    short common_type;
    unsigned char common_flags;
    unsigned char common_preempt_count;
    int common_pid;
    int __syscall_nr;
    const char *filename;
    const char *const *argv;
    const char *const *envp;
};

SEC("tracepoint/syscalls/sys_enter_execve")
int bpf_prog(struct execve_args *ctx)
{
    ProcessCreationMap *record = bpf_ringbuf_reserve(&buffer, sizeof(*record), 0);
    if (!record) {
        count_lost_record();
        return 0;
    }

    record->type = TYPE_PROCESS_CREATION;
    struct task_struct *current = bpf_get_current_task_btf();
    struct task_struct *parent = BPF_CORE_READ(current, real_parent);
    record->pPid = BPF_CORE_READ(parent, tgid);
    /* The process, not the calling thread: a thread's execve replaces the process. */
    record->pid = bpf_get_current_pid_tgid() >> 32;
    record->uid = (__u32)bpf_get_current_uid_gid();

    const unsigned char *parentName = BPF_CORE_READ(parent, mm, exe_file, f_path.dentry, d_name.name);
    if (!parentName ||
        bpf_probe_read_kernel_str(record->parentFilename, sizeof(record->parentFilename), parentName) < 0)
        record->parentFilename[0] = '\0';
    /* At syscall entry the task still runs the caller's image; the program being
     * started is only known from the path handed to execve. */
    if (bpf_probe_read_user_str(record->filename, sizeof(record->filename), ctx->filename) < 0)
        record->filename[0] = '\0';

    __s32 argc = 0;
    for (int i = 0; i < ARGC_MAX; i++) {
        const char *arg = NULL;
        if (bpf_probe_read_user(&arg, sizeof(arg), &ctx->argv[i]) < 0 || !arg)
            break;
        if (bpf_probe_read_user_str(record->argsBuffer[i], ARG_LEN_MAX, arg) <= 0)
            break;
        argc = i + 1;
    }
    record->argc = argc;

    bpf_ringbuf_submit(record, 0);
    return 0;
}

SEC("raw_tracepoint/sched_process_fork")
int qnova_sched_process_fork(struct bpf_raw_tracepoint_args *ctx)
{
    struct task_struct *parent = (struct task_struct *)ctx->args[0];
    struct task_struct *child = (struct task_struct *)ctx->args[1];

    ProcessCreationMap *record = bpf_ringbuf_reserve(&buffer, sizeof(*record), 0);
    if (!record) {
        count_lost_record();
        return 0;
    }

    record->type = TYPE_PROCESS_CREATION;
    if (bpf_core_read(&record->pPid, sizeof(record->pPid), &parent->tgid) < 0 ||
        bpf_core_read(&record->pid, sizeof(record->pid), &child->tgid) < 0) {
        bpf_ringbuf_discard(record, BPF_RB_NO_WAKEUP);
        return 0;
    }
    record->uid = (__u32)bpf_get_current_uid_gid();
    /* A new child still carries its parent's command name. */
    if (bpf_core_read_str(record->parentFilename, COMM_LEN, &parent->comm) < 0)
        record->parentFilename[0] = '\0';
    if (bpf_core_read_str(record->filename, COMM_LEN, &child->comm) < 0)
        record->filename[0] = '\0';
    record->argc = 0;

    bpf_ringbuf_submit(record, 0);
    return 0;
}
