#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/PrivilegedPort.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketEventListener.h"

using transport_test::listenerOnFreePort;
using transport_test::processEvent;
using transport_test::processEvents;

namespace {

// Collects batches until `count` events have come or ten idle batches passed.
std::vector<dto::EventDto> receiveEvents(UDPSocketEventListener& listener, std::size_t count) {
    std::vector<dto::EventDto> events;
    for (int idle = 0; events.size() < count && idle < 10;) {
        auto batch = listener.getLogs();
        idle = batch.empty() ? idle + 1 : 0;
        events.insert(events.end(), batch.begin(), batch.end());
    }
    return events;
}

// The address the listener bound: the first loopback entry of the resolver.
sockaddr_storage listenerAddress(int port, socklen_t& length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    EXPECT_EQ(::getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &list), 0);
    sockaddr_storage address{};
    std::memcpy(&address, list->ai_addr, list->ai_addrlen);
    length = list->ai_addrlen;
    ::freeaddrinfo(list);
    return address;
}

// Sends raw datagrams to the listener. With `privileged` it sends from a
// privileged loopback port, as the agent's exporters do, so it can put bytes
// on the wire that no exporter would write; otherwise it stays unbound.
class RawSender {
public:
    explicit RawSender(int port, bool privileged = true) : m_address(listenerAddress(port, m_length)) {
        m_fd.reset(::socket(m_address.ss_family, SOCK_DGRAM, 0));
        if (privileged) {
            transport_udp::bindPrivilegedPort(m_fd.get(), reinterpret_cast<sockaddr*>(&m_address), m_length, {});
        }
    }
    // Binds the sender to `source` first (a local address of the same family).
    bool bindTo(const sockaddr* source, socklen_t length) {
        return ::bind(m_fd.get(), source, length) == 0;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_address),
                           m_length),
                  static_cast<ssize_t>(bytes.size()));
    }
    int family() const { return m_address.ss_family; }

private:
    socklen_t m_length = 0;
    sockaddr_storage m_address;
    qnova_lib::UniqueFd m_fd;
};

// Sends `datagrams` to the listener on `port` from a forked child that has
// become the user nobody, from the ephemeral port the kernel gives it, as any
// local user could; returns that port.
int sendAsNobody(int port, const std::vector<std::string>& datagrams) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        throw std::runtime_error("no user nobody");
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    socklen_t length = 0;
    const sockaddr_storage address = listenerAddress(port, length);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    qnova_lib::UniqueFd readEnd(pipeFds[0]);
    qnova_lib::UniqueFd writeEnd(pipeFds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(address.ss_family, SOCK_DGRAM, 0);
        for (const std::string& datagram : datagrams) {
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                         length) != static_cast<ssize_t>(datagram.size())) {
                ::_exit(3);
            }
        }
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
            ::_exit(4);
        }
        const std::uint16_t sourcePort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        ::_exit(::write(pipeFds[1], &sourcePort, sizeof sourcePort) == sizeof sourcePort ? 0 : 5);
    }
    writeEnd.reset();
    std::uint16_t sourcePort = 0;
    const bool read = ::read(readEnd.get(), &sourcePort, sizeof sourcePort) == sizeof sourcePort;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the child as nobody failed, status " + std::to_string(status));
    }
    return sourcePort;
}

}  // namespace

TEST(UdpTransportTest, OnlyTheAgentsOwnSendersAreHeard) {
    QNOVA_REQUIRE_ROOT();  // to become nobody, and for the exporter's privileged port
    auto listener = listenerOnFreePort();
    UDPSocketEventExporter exporter(listener->port());
    EXPECT_GT(exporter.sourcePort(), 0);
    EXPECT_LT(exporter.sourcePort(), transport_udp::unprivilegedPortStart());
    const std::string forged = dto::EventWriter::compact(processEvent(666));
    RawSender rootFromAnUnprivilegedPort(listener->port(), false);

    // Everything is queued before the listener reads, so one receive call
    // takes genuine and forged datagrams together and must judge each by its
    // own sender.
    exporter.exportData({processEvent(1)});
    const int nobodyPort = sendAsNobody(listener->port(), {forged, forged, forged});
    rootFromAnUnprivilegedPort.send(forged);
    exporter.exportData({processEvent(2)});

    testing::internal::CaptureStderr();
    const auto received = receiveEvents(*listener, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(received, (std::vector<dto::EventDto>{processEvent(1), processEvent(2)}));
    EXPECT_GE(nobodyPort, transport_udp::unprivilegedPortStart());
    EXPECT_NE(err.find(":" + std::to_string(nobodyPort) + ", an unprivileged port"), std::string::npos) << err;
    EXPECT_NE(err.find("dropped: only the agent's own exporters may send here (1 dropped so far)"),
              std::string::npos)
        << err;
}

TEST(UdpTransportTest, ExportersTakeFreePrivilegedPortsOutsideTheReservedOnes) {
    QNOVA_REQUIRE_ROOT();
    auto listener = listenerOnFreePort();
    const int limit = transport_udp::unprivilegedPortStart();
    UDPSocketEventExporter first(listener->port());
    // The port below the first one's is the next one tried: reserved here.
    UDPSocketEventExporter second(listener->port(), {first.sourcePort() - 1});
    EXPECT_LT(first.sourcePort(), limit);
    EXPECT_LT(second.sourcePort(), limit);
    EXPECT_NE(second.sourcePort(), first.sourcePort());
    EXPECT_NE(second.sourcePort(), first.sourcePort() - 1);
    first.exportData({processEvent(1)});
    second.exportData({processEvent(2)});
    EXPECT_EQ(receiveEvents(*listener, 2), (std::vector<dto::EventDto>{processEvent(1), processEvent(2)}));
}

TEST(UdpTransportTest, EventsArriveWholeAndInOrder) {
    QNOVA_REQUIRE_ROOT();  // the exporter binds a privileged source port
    auto listener = listenerOnFreePort();
    UDPSocketEventExporter exporter(listener->port());
    struct Case {
        const char* name;
        std::vector<dto::EventDto> batch;
    };
    const Case cases[] = {
        {"three small events", processEvents(3)},
        // Larger than the 8 KiB a datagram used to be cut to.
        {"a 20 KB event between small ones", {processEvent(1), processEvent(2, 20000), processEvent(3)}},
        {"an event of nearly the largest datagram", {processEvent(4, 60000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exporter.exportData(c.batch);
        EXPECT_EQ(receiveEvents(*listener, c.batch.size()), c.batch);
    }
    exporter.exportData({});
    EXPECT_TRUE(listener->getLogs().empty());
}

TEST(UdpTransportTest, BurstOf2000EventsSentBeforeAnyReadArrivesWhole) {
    // The burst waits in the receive buffer, which only root may raise past
    // the system's cap.
    QNOVA_REQUIRE_ROOT();
    auto listener = listenerOnFreePort();
    UDPSocketEventExporter exporter(listener->port());
    const auto burst = processEvents(2000, 200);
    testing::internal::CaptureStderr();
    exporter.exportData(burst);
    const auto received = receiveEvents(*listener, burst.size());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(received.size(), burst.size());
    EXPECT_TRUE(received == burst);
    EXPECT_EQ(err, "");
}

TEST(UdpTransportTest, KernelDropsAreReported) {
    QNOVA_REQUIRE_ROOT();  // the raw sender binds a privileged source port
    auto listener = listenerOnFreePort();
    RawSender sender(listener->port());
    // Far more small datagrams than even the raised buffer holds.
    for (int i = 0; i < 60000; ++i) {
        sender.send("x");
    }
    // The kernel tells the count with the first datagram queued after the
    // loss: an event sent once the queue has room is the sign it was read.
    const std::string event = dto::EventWriter::compact(processEvent(1));
    testing::internal::CaptureStderr();
    std::vector<dto::EventDto> batch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (batch.empty() && std::chrono::steady_clock::now() < deadline) {
        sender.send(event);
        batch = listener->getLogs();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(batch.empty());
    EXPECT_NE(err.find("the kernel dropped"), std::string::npos) << err.substr(0, 500);
}

TEST(UdpTransportTest, BadDatagramsAreReportedAndSkipped) {
    QNOVA_REQUIRE_ROOT();  // the raw sender binds a privileged source port
    const std::string good = dto::EventWriter::compact(processEvent(1));
    std::string missingKey = good;
    missingKey.replace(missingKey.find("\"count\""), 7, "\"kount\"");
    std::string negativeCount = good;
    negativeCount.replace(negativeCount.find("\"count\":1"), 9, "\"count\":-1");
    struct Case {
        const char* name;
        std::string datagram;
        const char* report;  // the report it gives; "" for a datagram that is kept
    };
    const Case cases[] = {
        {"missing key", missingKey, "exception id: 403"},
        {"not JSON", "hello", "exception id: 101"},
        {"not an object", "[1,2]", "exception id: 302"},
        {"count out of range", negativeCount, "exception id: 406"},
        {"text after a NUL byte is ignored", good + std::string("\0garbage", 8), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = listenerOnFreePort();
        RawSender sender(listener->port());
        sender.send(good);
        sender.send(c.datagram);
        sender.send(good);
        testing::internal::CaptureStderr();
        const auto batch = receiveEvents(*listener, *c.report ? 2 : 3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(batch.size(), *c.report ? 2u : 3u);
        if (*c.report) {
            EXPECT_NE(err.find("message: "), std::string::npos) << err;
            EXPECT_NE(err.find(c.report), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(UdpTransportTest, DatagramsFromOutsideLoopbackAreDropped) {
    auto listener = listenerOnFreePort();
    RawSender sender(listener->port(), false);
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    bool bound = false;
    for (ifaddrs* a = list; a != nullptr && !bound; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != sender.family()) {
            continue;
        }
        sockaddr_storage source{};
        socklen_t length = sender.family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&source, a->ifa_addr, length);
        if (sender.family() == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(source);
            if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) {
                continue;
            }
        } else if ((ntohl(reinterpret_cast<const sockaddr_in&>(source).sin_addr.s_addr) >> 24) == 127) {
            continue;
        }
        bound = sender.bindTo(reinterpret_cast<sockaddr*>(&source), length);
    }
    ::freeifaddrs(list);
    if (!bound) {
        GTEST_SKIP() << "the host has no non-loopback address of the listener's family";
    }
    sender.send(dto::EventWriter::compact(processEvent(1)));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listener->getLogs().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("non-loopback"), std::string::npos) << err;
}

TEST(UdpTransportTest, SenderReportsDatagramsThatCannotBeSent) {
    QNOVA_REQUIRE_ROOT();  // the exporter binds a privileged source port
    auto listener = listenerOnFreePort();
    UDPSocketEventExporter exporter(listener->port());
    testing::internal::CaptureStderr();
    exporter.exportData({processEvent(1), processEvent(2, 70000), processEvent(3)});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("datagram not sent"), std::string::npos) << err;
    EXPECT_EQ(receiveEvents(*listener, 2), (std::vector<dto::EventDto>{processEvent(1), processEvent(3)}));

    // Nothing listens any more: the kernel's refusal comes back on a later send.
    const int port = listener->port();
    listener.reset();
    UDPSocketEventExporter lonely(port);
    testing::internal::CaptureStderr();
    // An odd count: without the retry, sends would alternate between going
    // out and failing on the previous one's refusal, ending on one that went.
    for (int i = 0; i < 101; ++i) {
        lonely.exportData({processEvent(1)});
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nothing listens on the port"), std::string::npos) << err;

    // A refusal still pending from the last send does not cost the first
    // datagram once a listener is back.
    UDPSocketEventListener back(port);
    lonely.exportData({processEvent(5)});
    EXPECT_EQ(receiveEvents(back, 1), std::vector<dto::EventDto>{processEvent(5)});
}

TEST(UdpTransportTest, SetUpFailuresThrowAndReleaseTheSocket) {
    struct Case {
        int port;
        const char* message;
    };
    // The resolver would take 70000 as 4464; the range is checked first.
    const Case cases[] = {{-1, "Invalid UDP port: -1"}, {0, "Invalid UDP port: 0"}, {70000, "Invalid UDP port: 70000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        for (bool bind : {true, false}) {
            testing::internal::CaptureStderr();
            try {
                UDPSocket socket(c.port, bind);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_NE(testing::internal::GetCapturedStderr().find(
                          "Socket: exception was caught in constructor, cleaning up..."),
                      std::string::npos);
        }
    }

    auto listener = listenerOnFreePort();
    const auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto fdsBefore = openFds();
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                UDPSocketEventListener second(listener->port());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to bind socket.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cleaning up..."), std::string::npos);
    // The socket whose bind failed was closed, not leaked.
    EXPECT_EQ(openFds(), fdsBefore);
    const int port = listener->port();
    listener.reset();
    EXPECT_NO_THROW(UDPSocketEventListener again(port));
}

TEST(UdpTransportTest, IdlePortGivesAnEmptyBatch) {
    auto listener = listenerOnFreePort();
    EXPECT_TRUE(listener->getLogs().empty());
}
