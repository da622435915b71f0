#ifndef QNOVA_AUDIT_LINUX_BPF_BPFTRACING_H
#define QNOVA_AUDIT_LINUX_BPF_BPFTRACING_H
/* Ring-buffer records written by the kernel probes and read by the agent's
 * record processors on the audit thread. Plain C of fixed-width fields, host
 * byte order unless a field says otherwise; both sides compile this one file so
 * the layouts cannot drift apart. */

#ifndef __bpf__
#include <linux/types.h>
#endif

#ifdef __cplusplus
/* With a fixed underlying type every 32-bit word is a valid value of the
 * enumeration, so a corrupt word read from the ring is not undefined behaviour. */
#define QNOVA_ENUM_U32 : __u32
#else
#define QNOVA_ENUM_U32
#endif

enum {
    ARGC_MAX = 64,           /* arguments of a process record at most */
    ARG_LEN_MAX = 4096,      /* bytes per argument, terminator included */
    FILENAME_LEN_MAX = 4096, /* bytes per file name, terminator included */
    COMM_LEN = 16            /* the kernel's TASK_COMM_LEN */
};

/* The first word of every record. 0 and 2 were process records of earlier
 * agents (0: one fixed layout of 270356 bytes; 2: sized to its content, with
 * no word for cut texts); such a record may still wait in a pinned ring, so
 * their numbers are never reused and the reader refuses them. */
typedef enum QNOVA_ENUM_U32 {
    TYPE_PROCESS_CREATION_FIXED = 0,
    TYPE_NETWORK_CONNECTION = 1,
    TYPE_PROCESS_CREATION_UNMARKED = 2,
    TYPE_PROCESS_CREATION = 3
} DataType;
typedef enum QNOVA_ENUM_U32 { IP_UNKNOWN = 0, IP_V4 = 1, IP_V6 = 2 } IpVersion;
typedef enum QNOVA_ENUM_U32 { UNKNOWN_DIRECTION = 0, INBOUND = 1, OUTBOUND = 2 } Direction;

/* Bits of ProcessCreationMap.flags. A cut text holds its first
 * FILENAME_LEN_MAX - 1 bytes. "Unlinked" says the file no longer has a name
 * in any directory (deleted, or never had one, as a memfd): the kernel marks
 * such a path " (deleted)". ARGS_SHED: the ring was filling, so the record
 * carries fewer argument bytes than the slots hold, and an argument marked
 * cut may be shorter than its slot, down to none of its bytes. */
enum {
    PARENT_FILENAME_CUT = 1u << 0,
    FILENAME_CUT = 1u << 1,
    PARENT_FILENAME_UNLINKED = 1u << 2,
    FILENAME_UNLINKED = 1u << 3,
    ARGS_SHED = 1u << 4,
    PROCESS_FLAGS_KNOWN = (1u << 5) - 1
};

/* ProcessCreationMap is the header of a process record: the texts follow it.
 * One record per process start: a successful exec, or a fork/clone (threads
 * included). The texts follow the header back to back, so the record is
 * sized to its content: the parent's file name, the file name, then the
 * arguments. File names carry no terminator; each argument
 * ends with one. The record is exactly as long as the header says.
 * Exec: the file names are the absolute paths of the files the parent and the
 * new image run, as the kernel resolves them (the caller's text, or the bare
 * name of the parent's file, where the path cannot be walked). Fork: the
 * command names of parent and child. */
typedef struct ProcessCreationMap {
    DataType type;                /* TYPE_PROCESS_CREATION */
    __u32 pPid;                   /* process id of the parent */
    __u32 pid;                    /* process id (thread-group id) */
    __u32 uid;                    /* real user id of the task */
    __u32 parentFilenameLength;   /* below FILENAME_LEN_MAX */
    __u32 filenameLength;         /* below FILENAME_LEN_MAX */
    __u32 argsLength;             /* every argument with its terminator */
    __s32 argc;                   /* 0 to ARGC_MAX */
    __u32 flags;                  /* PARENT_FILENAME_CUT ... ARGS_SHED */
    __u32 reserved;               /* 0 */
    __u64 cutArgs;                /* bit i: argument i was cut (at ARG_LEN_MAX - 1 bytes unless ARGS_SHED) */
} ProcessCreationMap;

enum {
    /* The most the texts of one process record can take. */
    PROCESS_TEXT_MAX = 2 * (FILENAME_LEN_MAX - 1) + ARGC_MAX * ARG_LEN_MAX,
    PROCESS_RECORD_MAX = sizeof(ProcessCreationMap) + PROCESS_TEXT_MAX
};

/* The first packet of one socket, in either direction. */
typedef struct NetworkConnectionMap {
    DataType type; /* TYPE_NETWORK_CONNECTION */
#ifdef __cplusplus
    ::IpVersion IpVersion; /* a member may not take its own type's name unqualified in C++ */
#else
    IpVersion IpVersion;
#endif
    Direction direction;
    __u32 pid;            /* process that created the socket; 0 when unknown */
    char comm[COMM_LEN];  /* its command name; empty when unknown */
    __u32 srcPort;        /* local port */
    __u16 destPort;       /* remote port */
    __u16 reserved;
    __u32 protocol;       /* IP protocol number */
    __u32 srcIp;          /* IPv4: local address, first address byte most significant */
    __u32 destIp;         /* IPv4: remote address */
    __u32 srcIpv6[4];     /* IPv6: local address, network order as on the wire */
    __u32 destIpv6[4];    /* IPv6: remote address */
} NetworkConnectionMap;

#ifdef __cplusplus
static_assert(sizeof(ProcessCreationMap) == 48, "process record layout");
static_assert(sizeof(NetworkConnectionMap) == 84, "network record layout");
#else
_Static_assert(sizeof(ProcessCreationMap) == 48, "process record layout");
_Static_assert(sizeof(NetworkConnectionMap) == 84, "network record layout");
#endif

#undef QNOVA_ENUM_U32

#endif
