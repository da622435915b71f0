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

/* Names a path walk keeps at most: a path of FILENAME_LEN_MAX - 1 bytes has no
 * more components than this ("/x" each), so these always include all a cut
 * path keeps. A power of two: the names sit in a ring of slots. */
#define PATH_NAMES_MAX 2048
/* Components and mount crossings a walk takes at most before it gives up. */
#define PATH_STEPS_MAX 8192
/* The kernel's NAME_MAX, and the terminator. */
#define NAME_LEN_MAX 256

/* A record is built here, then only its used bytes go to the ring. */
struct ProcessScratch {
    ProcessCreationMap header;
    char text[PROCESS_TEXT_MAX];
    /* Where the tail of an over-long argument is read to find its end. */
    char skipped[ARG_LEN_MAX];
    /* Argument bytes, terminators aside, the record may still take. Kept
     * here, not on the stack: the verifier does not follow a value through
     * a map, while on the stack every value it takes would make the
     * argument loop a new state, past the verifier's limit. */
    __u32 budget;
    /* Bit i: argument i has a byte at least. Here for the same reason. */
    __u64 nonEmpty;
    /* The names a path walk met, leaf first; slot depth % PATH_NAMES_MAX, so
     * on a path deeper than the ring the ones nearest the root are kept. */
    const unsigned char *names[PATH_NAMES_MAX];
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

/* Paths that could not be walked (too deep, a read failed), per CPU (slot 0),
 * since the object was loaded: their record holds a stand-in text instead. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} path_fallbacks SEC(".maps");

/* Exec records sent with arguments cut because the ring was filling, per CPU
 * (slot 0), since the object was loaded. */
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} args_shed SEC(".maps");

static __always_inline struct ProcessScratch *cpu_scratch(void)
{
    __u32 cpu = bpf_get_smp_processor_id();
    return bpf_map_lookup_elem(&process_scratch, &cpu);
}

/* The kernel refuses a single argument longer than 32 pages (MAX_ARG_STRLEN);
 * reads of a slot's length each, past the first, find the end of any of them. */
#define SKIP_READS_MAX (32 * 4096 / (ARG_LEN_MAX - 1) + 1)

struct ArgumentWalk {
    unsigned long next; /* user address of the next argument */
    unsigned long end;  /* end of the argument area */
    __u64 cutArgs;      /* bit i: argument i was longer than what it kept */
    __u32 used;         /* bytes of text written */
    __s32 argc;
    int shed;           /* the budget, not the slot, cut an argument */
};

/* The end of an argument whose first ARG_LEN_MAX - 1 bytes were copied, or 0
 * when it cannot be found. */
static __always_inline unsigned long argument_end(struct ProcessScratch *scratch, unsigned long tail)
{
    for (int i = 0; i < SKIP_READS_MAX; i++) {
        long n = bpf_probe_read_user_str(scratch->skipped, sizeof(scratch->skipped), (const void *)tail);
        /* 0 is an empty string on 6.1, whose helper writes the terminator
         * but does not count it; later kernels say 1. */
        if (n < 0)
            return 0;
        if (n < ARG_LEN_MAX)
            return tail + (n == 0 ? 1 : n);
        tail += ARG_LEN_MAX - 1;
    }
    return 0;
}

/* Argument bytes, terminators aside, an exec record may carry while the ring
 * holds `queued` of its `size` bytes unread. A storm of long command lines
 * fills the ring faster than any reader turns records into events: its
 * records shrink step by step as the ring fills, so that the processes after
 * them still find room. Below half full nothing is cut: the long command
 * lines of a normal load stay whole. Past that, 4 KB in all keeps every short
 * command line whole; past three quarters, the head of the command line;
 * past seven eighths, the names and the count of the arguments only. */
static __always_inline __u32 argument_budget(void)
{
    __u64 size = bpf_ringbuf_query(&buffer, BPF_RB_RING_SIZE);
    __u64 queued = bpf_ringbuf_query(&buffer, BPF_RB_AVAIL_DATA);
    if (queued < size / 2)
        return PROCESS_TEXT_MAX;
    if (queued < size / 4 * 3)
        return 4096;
    if (queued < size / 8 * 7)
        return 256;
    return 0;
}

static long copy_argument(__u64 index, void *context)
{
    struct ArgumentWalk *walk = context;
    struct ProcessScratch *scratch = cpu_scratch();
    if (!scratch || walk->next >= walk->end)
        return 1;
    __u32 used = walk->used;
    /* Bounded in the register that indexes, as in copy_name below. */
    barrier_var(used);
    if (used > PROCESS_TEXT_MAX - ARG_LEN_MAX)
        return 1;
    /* The whole slot is read whatever the budget: a read of a size the
     * verifier knows keeps its walk of this loop within its limit. */
    long n = bpf_probe_read_user_str(&scratch->text[used], ARG_LEN_MAX, (const void *)walk->next);
    /* An empty argument, as in argument_end (the terminator is written). */
    if (n < 0)
        return 1;
    if (n == 0)
        n = 1;
    __u64 bit = 1ull << (walk->argc & (ARGC_MAX - 1));
    /* Without a branch on the length, which would split the verifier's
     * walk of the rest in two for every argument. */
    scratch->nonEmpty |= (__u64)(scratch->text[used] != 0) << (walk->argc & (ARGC_MAX - 1));
    /* What the budget lets the argument keep, its terminator included. */
    __u32 budget = scratch->budget;
    __u32 keep = budget < (__u32)n - 1 ? budget + 1 : (__u32)n;
    barrier_var(keep);
    if (keep == 0 || keep > ARG_LEN_MAX)
        return 1;
    if (keep < n) {
        __u32 at = used + keep - 1;
        /* Bounded in the register that indexes, as in copy_name. */
        barrier_var(at);
        if (at >= PROCESS_TEXT_MAX)
            return 1;
        scratch->text[at] = 0;
        walk->cutArgs |= bit;
        walk->shed = 1;
    }
    scratch->budget = budget - (keep - 1);
    walk->used = used + keep;
    if (n < ARG_LEN_MAX) {
        walk->next += n;
    } else {
        /* The slot is full: the argument ends at its terminator (it was
         * exactly ARG_LEN_MAX - 1 bytes long) or was cut, and the next one
         * starts after its real end. */
        unsigned long full = walk->next + ARG_LEN_MAX;
        walk->next = argument_end(scratch, full - 1);
        if (walk->next != full) {
            walk->cutArgs |= bit;
        }
    }
    walk->argc++;
    return walk->next == 0;
}

/* Copies at most FILENAME_LEN_MAX - 1 bytes of a kernel string to `used` and
 * returns its length without the terminator (0 when it cannot be read);
 * `*cut` when the string was longer. */
static __always_inline __u32 copy_name(struct ProcessScratch *scratch, __u32 used, const char *name, int *cut)
{
    /* Checked in the register that indexes: inlined, `used` may live on the
     * stack, and older verifiers (6.1) do not carry a bound checked on one
     * copy to another loaded from the same slot. */
    __u32 at = used;
    barrier_var(at);
    if (!name || at > PROCESS_TEXT_MAX - FILENAME_LEN_MAX)
        return 0;
    long n = bpf_probe_read_kernel_str(&scratch->text[at], FILENAME_LEN_MAX, name);
    if (n <= 0)
        return 0;
    if (n == FILENAME_LEN_MAX) {
        char next = 0;
        *cut = bpf_probe_read_kernel(&next, 1, name + FILENAME_LEN_MAX - 1) != 0 || next != 0;
    }
    return (__u32)(n - 1);
}

/* Where a walk from a file towards the root of its mount namespace stands. */
struct PathWalk {
    struct dentry *dentry;
    struct mount *mount;  /* the mount `dentry` is seen through */
    struct dentry *root;  /* that mount's root */
    __u32 depth;          /* names met */
    int done;             /* 1: at the root; -1: a read failed */
};

/* One step up, as the kernel's own path lookup of /proc/PID/exe goes: at the
 * root of a mount, over to where it is mounted; at the root of the mount
 * namespace (a mount that is its own parent), stop. */
static long walk_step(__u64 index, void *context)
{
    struct PathWalk *walk = context;
    struct dentry *dentry = walk->dentry;
    if (dentry == walk->root) {
        struct mount *mount = walk->mount;
        struct mount *parent = BPF_CORE_READ(mount, mnt_parent);
        if (!parent) {
            walk->done = -1;
            return 1;
        }
        if (parent == mount) {
            walk->done = 1;
            return 1;
        }
        walk->dentry = BPF_CORE_READ(mount, mnt_mountpoint);
        walk->mount = parent;
        walk->root = BPF_CORE_READ(parent, mnt.mnt_root);
        return 0;
    }
    struct dentry *up = BPF_CORE_READ(dentry, d_parent);
    struct ProcessScratch *scratch = cpu_scratch();
    if (!up || !scratch) {
        walk->done = -1;
        return 1;
    }
    if (up == dentry) {
        /* A tree no mount shows (detached): the path stops at its top, as
         * the kernel's does. */
        walk->done = 1;
        return 1;
    }
    scratch->names[walk->depth & (PATH_NAMES_MAX - 1)] = BPF_CORE_READ(dentry, d_name.name);
    walk->depth++;
    walk->dentry = up;
    return 0;
}

/* Writing the names a walk met, root first, each after a slash. */
struct PathCopy {
    __u32 at;     /* where the path starts in the text */
    __u32 length; /* bytes written */
    __u32 depth;  /* names met */
    __u32 count;  /* names to write: those the ring of slots still holds */
    int cut;
    int failed;
};

static long put_name(__u64 index, void *context)
{
    struct PathCopy *copy = context;
    struct ProcessScratch *scratch = cpu_scratch();
    __u32 at = copy->at;
    __u32 length = copy->length;
    /* Bounded in the register that indexes, as in copy_name. */
    barrier_var(at);
    barrier_var(length);
    if (!scratch || at > FILENAME_LEN_MAX - 1) {
        copy->failed = 1;
        return 1;
    }
    if (length >= FILENAME_LEN_MAX - 1) {
        copy->cut = 1;
        return 1;
    }
    scratch->text[at + length] = '/';
    length++;
    /* The name and its terminator, within the path's FILENAME_LEN_MAX bytes. */
    __u32 room = FILENAME_LEN_MAX - length;
    __u32 size = room < NAME_LEN_MAX ? room : NAME_LEN_MAX;
    const unsigned char *name = scratch->names[(copy->depth - 1 - (__u32)index) & (PATH_NAMES_MAX - 1)];
    long n = bpf_probe_read_kernel_str(&scratch->text[at + length], size, name);
    if (n <= 0) {
        copy->failed = 1;
        return 1;
    }
    copy->length = length + (__u32)(n - 1);
    if (n == (long)room) {
        /* The path's bytes are used up: whole only if this was its last name
         * and the name ended right here. */
        char next = 0;
        if (index + 1 < copy->count || bpf_probe_read_kernel(&next, 1, name + n - 1) != 0 || next != 0)
            copy->cut = 1;
        return 1;
    }
    return 0;
}

/* Writes the absolute path of the file `file` runs from at `at`, as the kernel
 * shows it in /proc/PID/exe: through every mount up to the root of the mount
 * namespace. Returns its length, and 0 (nothing written) when the walk cannot
 * finish. `*cut` when only its first FILENAME_LEN_MAX - 1 bytes were kept,
 * `*unlinked` when no directory holds the file any more. */
static __always_inline __u32 copy_path(struct ProcessScratch *scratch, __u32 at, struct file *file, int *cut,
                                       int *unlinked)
{
    struct dentry *leaf = BPF_CORE_READ(file, f_path.dentry);
    struct vfsmount *vfsmount = BPF_CORE_READ(file, f_path.mnt);
    if (!leaf || !vfsmount)
        return 0;
    struct PathWalk walk = {
        .dentry = leaf,
        .mount = (struct mount *)((char *)vfsmount - bpf_core_field_offset(struct mount, mnt)),
        .root = BPF_CORE_READ(vfsmount, mnt_root),
    };
    struct dentry *up = BPF_CORE_READ(leaf, d_parent);
    if (up == leaf && leaf != walk.root) {
        /* A file that no directory ever held (a memfd): the kernel names it
         * by a slash and its own name, marked deleted. */
        scratch->names[0] = BPF_CORE_READ(leaf, d_name.name);
        walk.depth = 1;
        walk.done = 1;
        *unlinked = 1;
    } else {
        struct hlist_bl_node **hashed = 0;
        if (!up || bpf_core_read(&hashed, sizeof(hashed), &leaf->d_hash.pprev) != 0)
            return 0;
        /* Unhashed but not a root: the kernel's test for a removed name. */
        *unlinked = !hashed && up != leaf;
        bpf_loop(PATH_STEPS_MAX, walk_step, &walk, 0);
    }
    if (walk.done != 1 || walk.depth == 0)
        return 0;

    struct PathCopy copy = {
        .at = at,
        .depth = walk.depth,
        .count = walk.depth < PATH_NAMES_MAX ? walk.depth : PATH_NAMES_MAX,
    };
    bpf_loop(copy.count, put_name, &copy, 0);
    if (copy.failed)
        return 0;
    *cut = copy.cut;
    return copy.length;
}

static __always_inline void count_in(void *map)
{
    __u32 slot = 0;
    __u64 *count = bpf_map_lookup_elem(map, &slot);
    if (count)
        __sync_fetch_and_add(count, 1);
}

/* Sends the header and `used` bytes of text; 0, or an error when the ring has
 * no room. */
static __always_inline long send_record(struct ProcessScratch *scratch, __u32 used)
{
    __u64 size = sizeof(scratch->header) + used;
    /* Bounded in the register that indexes, as in copy_name. */
    barrier_var(size);
    if (size > sizeof(scratch->header) + sizeof(scratch->text))
        return -1;
    return bpf_ringbuf_output(&buffer, scratch, size, 0);
}

/* Writing the arguments' terminators alone, for the smallest record. */
struct ArgumentFloor {
    __u32 at; /* where the arguments start in the text */
};

static long put_terminator(__u64 index, void *context)
{
    struct ArgumentFloor *floor = context;
    struct ProcessScratch *scratch = cpu_scratch();
    __u32 at = floor->at + (__u32)index;
    /* Bounded in the register that indexes, as in copy_name. */
    barrier_var(at);
    if (!scratch || at >= PROCESS_TEXT_MAX)
        return 1;
    scratch->text[at] = 0;
    return 0;
}

/* bpf_prog is the exec program: it hangs on sched_process_exec.
 * After the point of no return of an exec: only calls that succeed are seen,
 * the task runs its new image, and its arguments sit in the new address space
 * between arg_start and arg_end. */
SEC("tp_btf/sched_process_exec")
int BPF_PROG(bpf_prog, struct task_struct *task, pid_t old_pid, struct linux_binprm *bprm)
{
    struct ProcessScratch *scratch = cpu_scratch();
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
    header->reserved = 0;
    __u32 flags = 0;
    int cut = 0, unlinked = 0;

    /* A kernel thread has no file to name. */
    struct file *parentFile = BPF_CORE_READ(parent, mm, exe_file);
    __u32 used = 0;
    if (parentFile) {
        used = copy_path(scratch, 0, parentFile, &cut, &unlinked);
        if (used == 0) {
            count_in(&path_fallbacks);
            cut = unlinked = 0;
            used = copy_name(scratch, 0, (const char *)BPF_CORE_READ(parentFile, f_path.dentry, d_name.name), &cut);
        }
        flags |= (cut ? PARENT_FILENAME_CUT : 0) | (unlinked ? PARENT_FILENAME_UNLINKED : 0);
    }
    header->parentFilenameLength = used;

    /* For a script this is its interpreter: the binary handlers have put the
     * file that runs in the place of the one exec was asked for. */
    cut = unlinked = 0;
    __u32 length = copy_path(scratch, used, BPF_CORE_READ(bprm, file), &cut, &unlinked);
    if (length == 0) {
        count_in(&path_fallbacks);
        cut = unlinked = 0;
        length = copy_name(scratch, used, BPF_CORE_READ(bprm, filename), &cut);
    }
    flags |= (cut ? FILENAME_CUT : 0) | (unlinked ? FILENAME_UNLINKED : 0);
    header->filenameLength = length;
    used += length;

    struct ArgumentWalk walk = {
        .next = BPF_CORE_READ(task, mm, arg_start),
        .end = BPF_CORE_READ(task, mm, arg_end),
        .used = used,
    };
    scratch->budget = argument_budget();
    scratch->nonEmpty = 0;
    int argc = BPF_CORE_READ(bprm, argc);
    if (argc > 0)
        bpf_loop(argc < ARGC_MAX ? argc : ARGC_MAX, copy_argument, &walk, 0);
    header->argc = walk.argc;
    header->argsLength = walk.used - used;
    header->cutArgs = walk.cutArgs;
    header->flags = flags | (walk.shed ? ARGS_SHED : 0);
    if (send_record(scratch, walk.used) == 0) {
        if (walk.shed)
            count_in(&args_shed);
        return 0;
    }

    /* No room for this record: the smallest one, with every argument's bytes
     * shed, may still fit. The process is lost only when that does not. */
    __u32 argsLength = (__u32)walk.argc;
    if (walk.used - used > argsLength) {
        struct ArgumentFloor floor = {.at = used};
        bpf_loop(argsLength, put_terminator, &floor, 0);
        header->argsLength = argsLength;
        __u64 nonEmpty = scratch->nonEmpty;
        header->cutArgs = nonEmpty;
        header->flags = flags | (nonEmpty ? ARGS_SHED : 0);
        if (send_record(scratch, used + argsLength) == 0) {
            if (nonEmpty)
                count_in(&args_shed);
            return 0;
        }
    }
    count_lost_record();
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
    /* flags and cutArgs stay 0: command names are never cut. */

    __u64 size = sizeof(record.header) + used;
    /* Bounded in the register that indexes, as in copy_name. */
    barrier_var(size);
    if (size > sizeof(record) || bpf_ringbuf_output(&buffer, &record, size, 0) != 0)
        count_lost_record();
    return 0;
}
