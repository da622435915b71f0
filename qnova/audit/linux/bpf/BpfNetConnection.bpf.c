// SPDX-License-Identifier: GPL-2.0
/* Network probes on the cgroup v2 root: remember who created each socket, and
 * report every socket once, on its first packet in either direction, as one
 * NetworkConnectionMap record in the shared ring buffer. They never refuse a
 * socket or drop a packet. */

#define DataType vmlinux_DataType
#include "vmlinux.h"
#undef DataType

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "qnova/audit/linux/bpf/BpfSharedMaps.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"

#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD

#define ALLOW 1

/* Lives and dies with its socket, so the once-per-socket mark needs no map of
 * its own that could fill up with the cookies of closed sockets. */
struct socketStorage {
    __u32 pid;
    char comm[COMM_LEN];
    __u32 protocol;
    __u32 created;  /* written at socket creation; accepted and older sockets have none */
    __u32 reported; /* claimed by the first packet that is reported */
    __u32 lost;     /* counted lost: the full ring refused its record */
};

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct socketStorage);
} sock_storage_map SEC(".maps");

SEC("cgroup/sock_create")
int qnova_cgroup_sock_create(struct bpf_sock *sk)
{
    struct socketStorage *storage =
        bpf_sk_storage_get(&sock_storage_map, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!storage)
        return ALLOW;
    if (bpf_get_socket_cookie(sk) == 0)
        return ALLOW;
    storage->pid = bpf_get_current_pid_tgid() >> 32;
    bpf_get_current_comm(storage->comm, sizeof(storage->comm));
    storage->protocol = sk->protocol;
    storage->created = 1;
    return ALLOW;
}

/* The first four bytes of a TCP or UDP header are its source and destination
 * ports. On egress the header's source is the local end, on ingress its
 * destination. A packet too short to hold them keeps the ports already in the
 * record. */
static __always_inline void loadPorts(struct __sk_buff *skb, __u32 offset, NetworkConnectionMap *record,
                                      Direction direction)
{
    __be16 ports[2];
    if (bpf_skb_load_bytes(skb, offset, ports, sizeof(ports)) < 0)
        return;
    __u16 source = bpf_ntohs(ports[0]), destination = bpf_ntohs(ports[1]);
    record->srcPort = direction == OUTBOUND ? source : destination;
    record->destPort = direction == OUTBOUND ? destination : source;
}

static __always_inline int carriesPorts(__u8 protocol)
{
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP;
}

/* A socket without a peer (one that sends with sendto(), a listener, a server
 * meeting its first datagram) is named by its packet, which names both ends.
 * An IPv6 packet whose next header is an extension header keeps the socket's
 * ports: its transport header is not at a fixed place. */
static __always_inline void loadIpv6(struct __sk_buff *skb, NetworkConnectionMap *record, Direction direction)
{
    struct ipv6hdr header;
    if (bpf_skb_load_bytes(skb, 0, &header, sizeof(header)) < 0)
        return;
    struct in6_addr *local = direction == OUTBOUND ? &header.saddr : &header.daddr;
    struct in6_addr *remote = direction == OUTBOUND ? &header.daddr : &header.saddr;
    for (int i = 0; i < 4; i++) {
        record->srcIpv6[i] = local->in6_u.u6_addr32[i];
        record->destIpv6[i] = remote->in6_u.u6_addr32[i];
    }
    if (carriesPorts(header.nexthdr))
        loadPorts(skb, sizeof(header), record, direction);
}

static __always_inline void loadIpv4(struct __sk_buff *skb, NetworkConnectionMap *record, Direction direction)
{
    struct iphdr header;
    if (bpf_skb_load_bytes(skb, 0, &header, sizeof(header)) < 0)
        return;
    record->srcIp = bpf_ntohl(direction == OUTBOUND ? header.saddr : header.daddr);
    record->destIp = bpf_ntohl(direction == OUTBOUND ? header.daddr : header.saddr);
    /* The transport header follows the header's options: ihl counts 32-bit
     * words, and below 5 it does not say where they end. */
    if (carriesPorts(header.protocol) && header.ihl >= 5)
        loadPorts(skb, header.ihl * 4, record, direction);
}

static __always_inline int reportSocket(struct __sk_buff *skb, Direction direction)
{
    if (bpf_get_socket_cookie(skb) == 0)
        return ALLOW;
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return ALLOW;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return ALLOW;
    struct socketStorage *storage =
        bpf_sk_storage_get(&sock_storage_map, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!storage || storage->reported)
        return ALLOW;
    /* A socket without a creation entry (accepted, or older than the probes)
     * still knows its own protocol. Read unconditionally: the verifier refuses
     * a pointer chosen between the socket and the storage. */
    __u32 protocol = sk->protocol;
    barrier_var(protocol);
    if (storage->created)
        protocol = storage->protocol;

    /* The packet's own family decides how to read it: an IPv6 socket may carry
     * IPv4 traffic (IPv4-mapped peers). */
    __u32 ethProtocol = skb->protocol;
    if (ethProtocol != bpf_htons(ETH_P_IP) && ethProtocol != bpf_htons(ETH_P_IPV6))
        return ALLOW;

    /* Two CPUs may see the socket's first packets at once; one claim wins. */
    if (__sync_val_compare_and_swap(&storage->reported, 0, 1) != 0)
        return ALLOW;

    NetworkConnectionMap *record = bpf_ringbuf_reserve(&buffer, sizeof(*record), 0);
    if (!record) {
        /* A later packet tries again, so the socket is counted lost once,
         * and no longer once that packet reports it. */
        if (!storage->lost) {
            storage->lost = 1;
            count_lost_record();
        }
        storage->reported = 0;
        return ALLOW;
    }
    __builtin_memset(record, 0, sizeof(*record));
    record->type = TYPE_NETWORK_CONNECTION;
    record->direction = direction;
    record->pid = storage->pid;
    __builtin_memcpy(record->comm, storage->comm, sizeof(record->comm));
    record->protocol = protocol;
    /* A socket that has a peer is named as its process sees it: the egress
     * hook runs after the host's output NAT, whose rewrite the packet already
     * carries. A raw socket has no ports (its local number is its protocol). */
    __u32 socketType = sk->type;
    __u16 localPort = socketType == SOCK_RAW ? 0 : skb->local_port;           /* host order */
    __u16 remotePort = socketType == SOCK_RAW ? 0 : bpf_ntohl(skb->remote_port); /* network order in the top half */
    record->srcPort = localPort;
    record->destPort = remotePort;
    if (ethProtocol == bpf_htons(ETH_P_IP)) {
        /* A dual-stack socket whose peer is IPv4-mapped holds its IPv4 ends here too. */
        __u32 local = bpf_ntohl(skb->local_ip4), remote = bpf_ntohl(skb->remote_ip4);
        record->IpVersion = IP_V4;
        record->srcIp = local;
        record->destIp = remote;
        if (remote == 0) {
            loadIpv4(skb, record, direction);
            /* The socket still knows its own end where it is bound to one. */
            if (local)
                record->srcIp = local;
            if (localPort)
                record->srcPort = localPort;
        }
    } else {
        /* Word by word with constant offsets: the verifier refuses a
         * context pointer moved by a loop. */
        __u32 local[4] = {skb->local_ip6[0], skb->local_ip6[1], skb->local_ip6[2], skb->local_ip6[3]};
        __u32 remote[4] = {skb->remote_ip6[0], skb->remote_ip6[1], skb->remote_ip6[2], skb->remote_ip6[3]};
        record->IpVersion = IP_V6;
        __builtin_memcpy(record->srcIpv6, local, sizeof(local));
        __builtin_memcpy(record->destIpv6, remote, sizeof(remote));
        if ((remote[0] | remote[1] | remote[2] | remote[3]) == 0) {
            loadIpv6(skb, record, direction);
            if (local[0] | local[1] | local[2] | local[3])
                __builtin_memcpy(record->srcIpv6, local, sizeof(local));
            if (localPort)
                record->srcPort = localPort;
        }
    }

    /* Taken back before the record is out: once submitted, the reader may
     * count the record and read the total at once, which would then count
     * this socket twice. Read before, it is one short for a moment only. */
    if (storage->lost) {
        storage->lost = 0;
        uncount_lost_record();
    }
    bpf_ringbuf_submit(record, 0);
    return ALLOW;
}

SEC("cgroup_skb/egress")
int qnova_cgroup_skb_egress(struct __sk_buff *skb)
{
    return reportSocket(skb, OUTBOUND);
}

SEC("cgroup_skb/ingress")
int qnova_cgroup_skb_ingress(struct __sk_buff *skb)
{
    return reportSocket(skb, INBOUND);
}
