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
    ARGC_MAX = 64,           /* argument slots of a process record */
    ARG_LEN_MAX = 4096,      /* bytes per argument slot, terminator included */
    FILENAME_LEN_MAX = 4096, /* bytes per file-name field, terminator included */
    COMM_LEN = 16            /* the kernel's TASK_COMM_LEN */
};

typedef enum QNOVA_ENUM_U32 { TYPE_PROCESS_CREATION = 0, TYPE_NETWORK_CONNECTION = 1 } DataType;
typedef enum QNOVA_ENUM_U32 { IP_UNKNOWN = 0, IP_V4 = 1, IP_V6 = 2 } IpVersion;
typedef enum QNOVA_ENUM_U32 { UNKNOWN_DIRECTION = 0, INBOUND = 1, OUTBOUND = 2 } Direction;

/* One process start: an execve call or a fork/clone (threads included). Text
 * fields are NUL-terminated when the kernel wrote them; the reader still bounds
 * every text by its field, since reserved ring space is not cleared. */
typedef struct ProcessCreationMap {
    DataType type;                       /* TYPE_PROCESS_CREATION */
    __u32 pPid;                          /* process id of the parent */
    __u32 pid;                           /* process id (thread-group id) */
    __u32 uid;                           /* real user id of the calling task */
    char parentFilename[FILENAME_LEN_MAX];
    char filename[FILENAME_LEN_MAX];     /* execve: the path being executed */
    char argsBuffer[ARGC_MAX][ARG_LEN_MAX];
    __s32 argc;                          /* meaningful slots of argsBuffer */
} ProcessCreationMap;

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
static_assert(sizeof(ProcessCreationMap) == 270356, "process record layout");
static_assert(sizeof(NetworkConnectionMap) == 84, "network record layout");
#else
_Static_assert(sizeof(ProcessCreationMap) == 270356, "process record layout");
_Static_assert(sizeof(NetworkConnectionMap) == 84, "network record layout");
#endif

#undef QNOVA_ENUM_U32

#endif
