#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "qnova/audit/linux/CommunityId.h"
#include "qnova/audit/linux/LinuxBpfManager.h"
#include "qnova/audit/linux/bpf/BpfNetConnection.skel.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/LinuxSysUtils.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"
#include "tests/qnova/audit/linux/kernel/Loopback.h"
#include "tests/qnova/audit/linux/kernel/RecordWriter.h"

namespace {

using namespace qnova_test;

constexpr int SEED = 54313;

class NetworkProbeTest : public RecordingKernelTest {};

std::vector<NetworkConnectionDto::NetworkConnection> connectionsFrom(const Events& events, int sourcePort,
                                                                     int destinationPort) {
    std::vector<NetworkConnectionDto::NetworkConnection> found;
    for (const dto::EventDto& event : events) {
        const auto* n = connectionOf(event);
        if (n != nullptr && n->sourcePort == sourcePort && n->destinationPort == destinationPort) {
            found.push_back(*n);
        }
    }
    return found;
}

TEST_F(NetworkProbeTest, EachSocketIsReportedOnceWithItsAddressesPortsAndIds) {
    struct Flow {
        const char* name;
        int family;
        const char* destination;
        const char* address;   // as the event writes it
        const char* wildcard;  // source of the alternate id
    };
    const Flow flows[] = {
        {"IPv4", AF_INET, "127.0.0.1", "127.0.0.1", "0.0.0.0"},
        {"IPv6", AF_INET6, "::1", "0000:0000:0000:0000:0000:0000:0000:0001", "::"},
        {"IPv4 on an IPv6 socket", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", "0.0.0.0"},
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.name);
        const UdpFlow udp = sendUdp(f.family, f.destination, 3);
        const Events events = m_recorder->eventsUpToNow();
        const auto found = connectionsFrom(events, udp.sourcePort, udp.destinationPort);
        ASSERT_EQ(1u, found.size());
        const auto& n = found[0];
        EXPECT_EQ(f.address, n.sourceIp);
        EXPECT_EQ(f.address, n.destinationIp);
        EXPECT_EQ("udp", n.transport);
        EXPECT_EQ("outbound", n.direction);
        EXPECT_EQ(static_cast<std::int32_t>(getpid()), n.pid);
        EXPECT_EQ(threadComm(), n.application);
        EXPECT_EQ(getCommunityId(f.address, f.address, udp.sourcePort, udp.destinationPort, 17, SEED), n.communityId);
        EXPECT_EQ(getCommunityId(f.wildcard, f.address, 0u, udp.destinationPort, 17, SEED), n.altCommunityId);
    }
}

// This process's records of `transport` since event `from` whose local port is `local`.
std::vector<NetworkConnectionDto::NetworkConnection> ownRecords(const Events& events, std::size_t from,
                                                                const std::string& transport, int local) {
    std::vector<NetworkConnectionDto::NetworkConnection> found;
    for (std::size_t i = from; i < events.size(); ++i) {
        const auto* n = connectionOf(events[i]);
        if (n != nullptr && n->pid == static_cast<std::int32_t>(getpid()) && n->transport == transport &&
            n->sourcePort == local) {
            found.push_back(*n);
        }
    }
    return found;
}

// One end of a flow: the socket of this process whose local port is `local`.
struct End {
    const char* role;
    const char* localAddress;  // as the event writes them
    std::uint16_t local;
    const char* remoteAddress;
    std::uint16_t remote;
    const char* direction;
};

// Each end is reported once since event `from`, with its addresses, ports,
// direction and the Community ID of that tuple. This process's sockets only:
// a TCP connection's accepted end has no creator.
void expectEnds(const Events& events, std::size_t from, int type, std::initializer_list<End> ends) {
    const std::string transport = type == SOCK_STREAM ? "tcp" : "udp";
    const int protocol = type == SOCK_STREAM ? 6 : 17;
    for (const End& e : ends) {
        SCOPED_TRACE(e.role);
        const auto found = ownRecords(events, from, transport, e.local);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " records of local port " << e.local;
            continue;
        }
        const auto& n = found[0];
        EXPECT_EQ(e.direction, n.direction);
        EXPECT_EQ(e.localAddress, n.sourceIp);
        EXPECT_EQ(e.remoteAddress, n.destinationIp);
        EXPECT_EQ(e.remote, n.destinationPort);
        EXPECT_EQ(getCommunityId(e.localAddress, e.remoteAddress, e.local, e.remote, protocol, SEED), n.communityId);
    }
}

TEST_F(NetworkProbeTest, EachEndIsReportedWithItsPacketsAddressesAndPortsWhateverItsSocketKnows) {
    constexpr const char* V4 = "127.0.0.1";
    constexpr const char* V6 = "0000:0000:0000:0000:0000:0000:0000:0001";
    // A socket that sends with sendto() knows no peer, one that never bound
    // or bound to the any-address no local address of its own; a TCP
    // listener meets the connection request before any socket is connected.
    struct Row {
        const char* name;
        int type;
        int senderFamily;
        const char* destination;
        bool wildcard;  // the receiver binds to the any-address
        Sending sending;
        const char* senderAddress;  // as the event writes it
        const char* receiverAddress;
        bool ipOptions = false;  // the transport header comes later
    };
    const Row rows[] = {
        {"IPv4 sendto", SOCK_DGRAM, AF_INET, "127.0.0.1", false, Sending::SENDTO, V4, V4},
        {"IPv4 sendto to a second loopback address", SOCK_DGRAM, AF_INET, "127.0.0.2", false, Sending::SENDTO, V4,
         "127.0.0.2"},
        {"IPv6 sendto", SOCK_DGRAM, AF_INET6, "::1", false, Sending::SENDTO, V6, V6},
        {"dual-stack sendto to a mapped peer", SOCK_DGRAM, AF_INET6, "::ffff:127.0.0.2", false, Sending::SENDTO, V4,
         "127.0.0.2"},
        {"IPv4 sendto to a server on the any-address", SOCK_DGRAM, AF_INET, "127.0.0.2", true, Sending::SENDTO, V4,
         "127.0.0.2"},
        {"IPv6 sendto to a server on the any-address", SOCK_DGRAM, AF_INET6, "::1", true, Sending::SENDTO, V6, V6},
        {"IPv4 sendto with IP options", SOCK_DGRAM, AF_INET, "127.0.0.1", false, Sending::SENDTO, V4, V4, true},
        {"IPv4 TCP with IP options", SOCK_STREAM, AF_INET, "127.0.0.1", false, Sending::CONNECTED, V4, V4, true},
        {"IPv4 connected UDP", SOCK_DGRAM, AF_INET, "127.0.0.2", false, Sending::CONNECTED, V4, "127.0.0.2"},
        {"IPv6 connected UDP", SOCK_DGRAM, AF_INET6, "::1", false, Sending::CONNECTED, V6, V6},
        {"IPv4 TCP", SOCK_STREAM, AF_INET, "127.0.0.2", false, Sending::CONNECTED, V4, "127.0.0.2"},
        {"IPv6 TCP", SOCK_STREAM, AF_INET6, "::1", false, Sending::CONNECTED, V6, V6},
        {"dual-stack TCP to a mapped peer on the any-address", SOCK_STREAM, AF_INET6, "::ffff:127.0.0.2", true,
         Sending::CONNECTED, V4, "127.0.0.2"},
    };
    std::size_t seen = 0;  // events of earlier rows, whose ports may come again
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const OneByteFlow flow = sendOneByte(r.type, r.senderFamily, r.destination, r.wildcard, r.sending, r.ipOptions);
        const bool unconnected = r.type == SOCK_DGRAM && r.sending == Sending::SENDTO;
        if (unconnected) {
            // Reported once, on its first packet: the second peer is not.
            sendToSecondReceiver(flow, r.senderFamily, r.destination);
        }
        const Events events = m_recorder->eventsUpToNow();
        expectEnds(events, seen, r.type,
                   {End{"sender", r.senderAddress, flow.senderPort, r.receiverAddress, flow.receiverPort, "outbound"},
                    End{"receiver", r.receiverAddress, flow.receiverPort, r.senderAddress, flow.senderPort,
                        "inbound"}});
        seen = events.size();
    }
}

// Runs `body` on a thread of its own in a network namespace of its own, where
// it may add addresses and firewall rules.
template <typename Body>
void inPrivateNetwork(Body body) {
    std::thread isolated([&body] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        try {
            body();
        } catch (const std::exception& e) {  // would end the program on this thread
            ADD_FAILURE() << e.what();
        }
    });
    isolated.join();
}

// Gives the loopback of the calling thread's namespace `address`/24 as well.
void addLoopbackAddress(const char* address) {
    const qnova_lib::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(control);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    ASSERT_EQ(1, inet_pton(AF_INET, address, &in->sin_addr));
    ASSERT_EQ(0, ::ioctl(control.get(), SIOCSIFADDR, &request)) << std::strerror(errno);
    ASSERT_EQ(1, inet_pton(AF_INET, "255.255.255.0", &in->sin_addr));
    ASSERT_EQ(0, ::ioctl(control.get(), SIOCSIFNETMASK, &request)) << std::strerror(errno);
}

// A sidecar proxy, published container ports and service proxies rewrite a
// connection's destination in the output chain, before the egress hook sees
// its packets. The process that connected is reported with what it asked for,
// as `ss` shows its socket; the proxy's end, which has no peer of its own when
// the first packet comes, with what reached it.
TEST_F(NetworkProbeTest, AConnectedSocketIsNamedAsItsProcessConnectedItBeforeTheHostsNat) {
    constexpr const char* V6 = "0000:0000:0000:0000:0000:0000:0000:0001";
    struct Row {
        const char* name;
        int type;
        int family;
        const char* destination;  // what the process connects to
        std::uint16_t port;
        const char* served;  // where the rules send it
        std::uint16_t servedPort;
        const char* localAddress;  // as the event writes them
        const char* askedAddress;
        const char* servedAddress;
    };
    const Row rows[] = {
        {"IPv4 TCP redirected to a local proxy", SOCK_STREAM, AF_INET, "10.9.9.9", 80, "127.0.0.1", 15001, "10.9.9.1",
         "10.9.9.9", "127.0.0.1"},
        {"IPv4 connected UDP under DNAT", SOCK_DGRAM, AF_INET, "10.9.9.9", 53, "127.0.0.1", 5353, "10.9.9.1",
         "10.9.9.9", "127.0.0.1"},
        {"IPv6 TCP redirected to a local proxy", SOCK_STREAM, AF_INET6, "::1", 80, "::1", 15001, V6, V6, V6},
        {"IPv6 connected UDP under DNAT", SOCK_DGRAM, AF_INET6, "::1", 53, "::1", 5353, V6, V6, V6},
        {"dual-stack TCP to a mapped peer, redirected", SOCK_STREAM, AF_INET6, "::ffff:10.9.9.9", 80, "127.0.0.1",
         15001, "10.9.9.1", "10.9.9.9", "127.0.0.1"},
    };
    inPrivateNetwork([&] {
        ASSERT_NO_FATAL_FAILURE(addLoopbackAddress("10.9.9.1"));
        // As a proxy sidecar or a host's published ports set them up.
        ASSERT_NO_FATAL_FAILURE(runAll({
            "nft add table inet qnova",
            "nft add chain inet qnova out '{ type nat hook output priority -100; }'",
            "nft add rule inet qnova out ip daddr 10.9.9.9 tcp dport 80 redirect to :15001",
            "nft add rule inet qnova out ip daddr 10.9.9.9 udp dport 53 dnat ip to 127.0.0.1:5353",
            "nft add rule inet qnova out ip6 daddr ::1 tcp dport 80 redirect to :15001",
            "nft add rule inet qnova out ip6 daddr ::1 udp dport 53 dnat ip6 to [::1]:5353",
        }));
        std::size_t seen = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            const OneByteFlow flow =
                sendOneByteThroughNat(r.type, r.family, r.destination, r.port, r.served, r.servedPort);
            const Events events = m_recorder->eventsUpToNow();
            expectEnds(events, seen, r.type,
                       {End{"process", r.localAddress, flow.senderPort, r.askedAddress, r.port, "outbound"},
                        End{"proxy", r.servedAddress, r.servedPort, r.localAddress, flow.senderPort, "inbound"}});
            seen = events.size();
        }
    });
}

// Raw sockets (CAP_NET_RAW, which containers have by default) can send a
// packet that names TCP or UDP but is too short for its header. Each such
// socket is still reported, once, on that packet, with no ports.
TEST_F(NetworkProbeTest, ASocketWhosePacketsAreTooShortForTheirPortsIsReportedOnce) {
    constexpr const char* V6 = "0000:0000:0000:0000:0000:0000:0000:0001";
    struct Row {
        const char* name;
        int family;
        int protocol;
        const char* destination;
        std::size_t bytes;
        const char* localAddress;  // as the event writes them
        const char* remoteAddress;
        const char* transport;
    };
    const Row rows[] = {
        {"raw IPv4 socket sending 3 bytes as TCP", AF_INET, IPPROTO_TCP, "127.0.0.3", 3, "127.0.0.1", "127.0.0.3",
         "tcp"},
        {"raw IPv6 socket sending an empty UDP payload", AF_INET6, IPPROTO_UDP, "::1", 0, V6, V6, "udp"},
    };
    // A namespace of its own: a raw socket also receives the host's packets
    // of its protocol, which must not come first.
    inPrivateNetwork([&] {
        std::size_t seen = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            const qnova_lib::UniqueFd raw = sendRaw(r.family, r.protocol, r.destination, r.bytes);
            // A second one, whose packet the first receives as well (as it
            // received its own): each socket is reported on its first packet only.
            const qnova_lib::UniqueFd second = sendRaw(r.family, r.protocol, r.destination, r.bytes);
            const Events events = m_recorder->eventsUpToNow();
            const auto found = ownRecords(events, seen, r.transport, 0);
            EXPECT_EQ(2u, found.size());
            for (const auto& n : found) {
                EXPECT_EQ("outbound", n.direction);
                EXPECT_EQ(r.localAddress, n.sourceIp);
                EXPECT_EQ(r.remoteAddress, n.destinationIp);
                EXPECT_EQ(0, n.destinationPort);
                EXPECT_EQ(getCommunityId(r.localAddress, r.remoteAddress, 0u, 0u, r.protocol, SEED), n.communityId);
            }
            seen = events.size();
        }
    });
}

TEST_F(NetworkProbeTest, AcceptedSocketTakesItsProtocolFromTheSocket) {
    const TcpConnection tcp = connectTcp();
    const Events events = m_recorder->eventsUpToNow();
    // The accepted socket was made by the kernel, not by a socket call: no
    // creator is known, but it still is a TCP socket. The listening socket,
    // reported on the connection request, has the same ends and a creator.
    auto accepted = connectionsFrom(events, tcp.serverPort, tcp.clientPort);
    ASSERT_EQ(2u, accepted.size());
    accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                  [](const NetworkConnectionDto::NetworkConnection& n) {
                                      return n.pid == static_cast<std::int32_t>(getpid());
                                  }),
                   accepted.end());
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ("tcp", accepted[0].transport);
    EXPECT_EQ(0, accepted[0].pid);
    EXPECT_EQ("", accepted[0].application);
    EXPECT_EQ(getCommunityId("127.0.0.1", "127.0.0.1", tcp.serverPort, tcp.clientPort, 6, SEED),
              accepted[0].communityId);
    const auto client = connectionsFrom(events, tcp.clientPort, tcp.serverPort);
    ASSERT_EQ(1u, client.size());
    EXPECT_EQ(accepted[0].communityId, client[0].communityId);  // one flow, one id from both ends
}

TEST_F(NetworkProbeTest, SocketsBeyondSixtyFiveThousandAreStillReportedOnce) {
    auto isOurUdpSender = [](const dto::EventDto& event) {
        const auto* n = connectionOf(event);
        return n != nullptr && n->direction == "outbound" && n->pid == static_cast<std::int32_t>(getpid()) &&
               n->transport == "udp";
    };
    std::size_t seen = 0;
    std::size_t senders = 0;
    auto sendersReach = [&](std::size_t expected) {
        return [&, expected](const Events& events) {
            for (; seen < events.size(); ++seen) senders += isOurUdpSender(events[seen]) ? 1 : 0;
            return senders >= expected;
        };
    };

    const UdpFlow first = sendUdp(AF_INET, "127.0.0.1", 1);  // a receiver port for all of them
    sockaddr_in receiver{};
    receiver.sin_family = AF_INET;
    receiver.sin_port = htons(first.destinationPort);
    receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In rounds the reader keeps up with: while it lags, unread process records
    // of the whole host (270 KB each) would fill the ring and push ours out.
    constexpr int ROUNDS = 66;
    constexpr int SOCKETS_PER_ROUND = 1000;
    for (int round = 0; round < ROUNDS; ++round) {
        for (int i = 0; i < SOCKETS_PER_ROUND; ++i) {
            const qnova_lib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(fd);
            ASSERT_EQ(1, ::sendto(fd.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver),
                                  sizeof receiver));
        }
        m_recorder->waitFor(sendersReach(1 + static_cast<std::size_t>(round + 1) * SOCKETS_PER_ROUND));
    }
    const UdpFlow last = sendUdp(AF_INET, "127.0.0.1", 3);
    const Events events = m_recorder->eventsUpToNow();

    EXPECT_EQ(1u, connectionsFrom(events, last.sourcePort, last.destinationPort).size());
    // Every socket once, the two flows' senders included.
    EXPECT_EQ(ROUNDS * SOCKETS_PER_ROUND + 2, std::count_if(events.begin(), events.end(), isOurUdpSender));
}

// A cgroup of the test's own under the cgroup v2 mount: only sockets made
// inside it meet the programs attached to it, so no socket of the host does.
class TestCgroup {
public:
    TestCgroup() {
        const std::optional<std::string> mount = qnova_audit::LinuxSysUtils{}.getSysCgroupMountPoint();
        if (!mount) {
            throw std::runtime_error("no cgroup v2 mount");
        }
        m_mount = *mount;
        m_path = m_mount + "/qnova-test-" + std::to_string(::getpid());
        if (::mkdir(m_path.c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir " + m_path + ": " + std::strerror(errno));
        }
        m_fd = qnova_lib::UniqueFd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_fd) {
            throw std::runtime_error("open " + m_path + ": " + std::strerror(errno));
        }
    }
    ~TestCgroup() { ::rmdir(m_path.c_str()); }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    int fd() const { return m_fd.get(); }

    // What `make` returns, made with this process inside the cgroup.
    template <typename Make>
    auto inside(Make make) {
        const std::string home = currentCgroup();
        moveTo(m_path);
        struct Back {
            const std::string& home;
            ~Back() { moveTo(home); }
        } back{home};
        return make();
    }

private:
    std::string currentCgroup() const {
        std::ifstream file("/proc/self/cgroup");
        for (std::string line; std::getline(file, line);) {
            if (line.rfind("0::", 0) == 0) {
                return m_mount + line.substr(3);
            }
        }
        throw std::runtime_error("this process is in no cgroup v2");
    }
    static void moveTo(const std::string& cgroup) {
        std::ofstream(cgroup + "/cgroup.procs") << ::getpid() << std::flush;
    }

    std::string m_mount;
    std::string m_path;
    qnova_lib::UniqueFd m_fd;
};

int keepNetworkRecord(void* ctx, void* data, std::size_t size) {
    if (size == sizeof(NetworkConnectionMap)) {
        NetworkConnectionMap record;
        std::memcpy(&record, data, sizeof record);
        if (record.type == TYPE_NETWORK_CONNECTION) {
            static_cast<std::vector<NetworkConnectionMap>*>(ctx)->push_back(record);
        }
    }
    return 0;
}

class NetworkLossTest : public KernelTest {};

TEST_F(NetworkLossTest, ASocketTheFullRingRefusesIsLostOnceUntilALaterPacketReportsIt) {
    RecordWriter writer;  // makes the pinned ring the network object shares
    auto network = qnova_audit::createBpfObject<BpfNetConnection_bpf>();
    TestCgroup cgroup;
    std::vector<qnova_audit::BpfLinkPtr> links;
    for (bpf_program* program : {network->progs.qnova_cgroup_sock_create, network->progs.qnova_cgroup_skb_egress,
                                 network->progs.qnova_cgroup_skb_ingress}) {
        links.emplace_back(bpf_program__attach_cgroup(program, cgroup.fd()));
        ASSERT_TRUE(links.back()) << bpf_program__name(program);
    }
    // Two flows: one sends again once the ring has room, one never does.
    const auto [retried, once] = cgroup.inside([] { return std::pair(openUdpPair(), openUdpPair()); });

    writer.fill();
    const std::uint64_t before = writer.lostTotal();
    exchange(retried);
    exchange(retried);
    exchange(once);
    // Each socket once (sender and receiver of each flow), however many of
    // its packets found the ring full.
    EXPECT_EQ(4u, writer.lostTotal() - before);

    std::vector<NetworkConnectionMap> records;
    const qnova_audit::RingBufferPtr reader(
        ring_buffer__new(bpf_map__fd(network->maps.buffer), &keepNetworkRecord, &records, nullptr));
    ASSERT_TRUE(reader);
    ASSERT_GT(ring_buffer__consume(reader.get()), 0);
    EXPECT_TRUE(records.empty()) << "a refused record was written after all";

    exchange(retried);
    ring_buffer__consume(reader.get());
    // The later packet reported both ends of its flow, which are no longer
    // lost; the flow of one packet stays lost.
    EXPECT_EQ(2u, writer.lostTotal() - before);
    ASSERT_EQ(2u, records.size());
    struct Expected {
        Direction direction;
        std::uint16_t local;
        std::uint16_t remote;
    };
    // The receiver is not connected: its peer's port is the packet's.
    for (const Expected& e : {Expected{OUTBOUND, retried.senderPort, retried.receiverPort},
                              Expected{INBOUND, retried.receiverPort, retried.senderPort}}) {
        SCOPED_TRACE(e.direction == OUTBOUND ? "sender" : "receiver");
        EXPECT_EQ(1, std::count_if(records.begin(), records.end(), [&](const NetworkConnectionMap& r) {
                      return r.direction == e.direction && r.srcPort == e.local && r.destPort == e.remote;
                  }));
    }
}

}  // namespace
