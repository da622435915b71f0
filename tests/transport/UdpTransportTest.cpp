#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "tests/support/ForgedIcmpError.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/UdpLossTotal.h"
#include "tests/transport/TransportTestEvents.h"
#include "qnova/lib/utils/CutMark.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketEventListener.h"

using qnova_test::enterPrivateNetwork;
using qnova_test::runAll;
using qnova_test::udpSendLossTotal;
using transport_test::listenerOnFreePort;
using transport_test::processEvent;
using transport_test::processEvents;
using transport_test::receiveEvents;

namespace {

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

// Sends raw datagrams to the listener from a socket of its own, which no
// exporter holds: bound to `sourcePort` on the listener's address when it is
// not 0, else to whatever the kernel gives on the first send.
class RawSender {
public:
    explicit RawSender(int port, int sourcePort = 0) : m_address(listenerAddress(port, m_length)) {
        m_fd.reset(::socket(m_address.ss_family, SOCK_DGRAM, 0));
        if (sourcePort != 0) {
            sockaddr_storage local = m_address;
            reinterpret_cast<sockaddr_in&>(local).sin_port = htons(static_cast<std::uint16_t>(sourcePort));
            EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), m_length), 0) << std::strerror(errno);
        }
    }
    // Binds the sender to `source` first (a local address of the same family).
    bool bindTo(const sockaddr* source, socklen_t length) {
        return ::bind(m_fd.get(), source, length) == 0;
    }
    // Binds the sender to a privileged port (below 1024: only root may) on the
    // listener's address, one that no other socket of the host holds.
    bool bindPrivileged() {
        sockaddr_storage local = m_address;
        for (int port = 1023; port >= 512; --port) {
            reinterpret_cast<sockaddr_in&>(local).sin_port = htons(static_cast<std::uint16_t>(port));
            if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), m_length) == 0) {
                return true;
            }
        }
        return false;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_address),
                           m_length),
                  static_cast<ssize_t>(bytes.size()));
    }
    // As send, without checking: a flood goes on whatever the kernel says.
    void sendAnyway(const std::string& bytes) {
        ::sendto(m_fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&m_address),
                 m_length);
    }
    int family() const { return m_address.ss_family; }

private:
    socklen_t m_length = 0;
    sockaddr_storage m_address;
    qnova_lib::UniqueFd m_fd;
};

// The last running total a report of `pattern` (one capture group) gave; -1
// when there is none.
long long lastTotal(const std::string& err, const std::string& pattern) {
    long long total = -1;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
        total = std::stoll((*it)[1]);
    }
    return total;
}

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

// The bytes the kernel holds for the UDP socket bound at `local` (its receive
// queue and its error queue), as the calling thread's network namespace
// lists them; -1 when it lists no such socket.
long long queuedBytes(const UDPSocketSenders::Sender& local) {
    std::ifstream table(local.family == AF_INET6 ? "/proc/thread-self/net/udp6" : "/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        const std::size_t colon = address.rfind(':');
        if (colon != std::string::npos && std::stoi(address.substr(colon + 1), nullptr, 16) == local.port) {
            return std::stoll(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

// The descriptor of this process's UDP socket bound at `local`; -1 when
// there is none.
int socketBoundTo(const UDPSocketSenders::Sender& local) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            (address.ss_family == AF_INET || address.ss_family == AF_INET6) &&
            UDPSocketSenders::Sender::of(address) == local) {
            return fd;
        }
    }
    return -1;
}

// The packets the slow class 1:1 of lo's queue has sent, in the calling
// thread's network namespace.
long long slowAnswersSent() {
    std::unique_ptr<FILE, int (*)(FILE*)> tc(::popen("tc -s class show dev lo classid 1:1", "r"), &::pclose);
    std::string text;
    char buffer[512];
    while (tc && std::fgets(buffer, sizeof buffer, tc.get()) != nullptr) {
        text += buffer;
    }
    std::smatch sent;
    return std::regex_search(text, sent, std::regex("Sent [0-9]+ bytes ([0-9]+) pkt")) ? std::stoll(sent[1]) : -1;
}

// The ICMP and ICMPv6 "destination unreachable" errors the calling thread's
// network namespace has received.
long long unreachablesReceived() {
    long long total = 0;
    // /proc/net/snmp: a line of names, then a line of values, per protocol.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Icmp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "InDestUnreachs") {
                total += std::stoll(value);
            }
        }
    }
    std::ifstream snmp6("/proc/thread-self/net/snmp6");
    std::string name;
    long long value = 0;
    while (snmp6 >> name >> value) {
        if (name == "Icmp6InDestUnreachs") {
            total += value;
        }
    }
    return total;
}

// A listener and an exporter aimed at it, made in the calling thread's
// network namespace.
struct Hop {
    std::shared_ptr<UDPSocketSenders> senders = std::make_shared<UDPSocketSenders>();
    std::unique_ptr<UDPSocketEventListener> listener = listenerOnFreePort(senders);
    int port = listener->port();
    UDPSocketEventExporter exporter{port, senders};
    UDPSocketSenders::Sender source = exporter.socket().source();
};

}  // namespace

TEST(UdpTransportTest, OnlyTheExactSendersOfTheAgentsExportersAreHeard) {
    QNOVA_REQUIRE_ROOT();  // to become nobody, and to bind a privileged port
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    const int port = listener->port();
    UDPSocketEventExporter exporter(port, senders);
    const std::string forged = dto::EventWriter::compact(processEvent(666));
    struct Case {
        const char* name;
        std::function<void()> send;
        bool heard;
    };
    const Case cases[] = {
        {"the exporter", [&] { exporter.exportData({processEvent(1)}); }, true},
        {"another ephemeral port", [&] { RawSender(port).send(forged); }, false},
        {"a privileged port",
         [&] {
             RawSender privileged(port);
             ASSERT_TRUE(privileged.bindPrivileged()) << "every privileged port is taken";
             privileged.send(forged);
         },
         false},
        {"nobody", [&] { sendAsNobody(port, {forged}); }, false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        // Each datagram is judged before the next is sent, so the verdict
        // is this sender's.
        exporter.exportData({processEvent(2)});
        const auto received = receiveEvents(*listener, c.heard ? 2 : 1);
        EXPECT_EQ(received.size(), c.heard ? 2u : 1u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dropped: only the agent's own exporters to this port may send here (1 datagrams since the "
                       "listener started)"),
              std::string::npos)
        << err;
    // Until every exporter is built a listener may gain senders, so it takes
    // foreign datagrams in and judges them; then it shuts them out.
    EXPECT_FALSE(listener->socket().connectedToSender());
    senders->complete();
    exporter.exportData({processEvent(3)});
    EXPECT_EQ(receiveEvents(*listener, 1), std::vector<dto::EventDto>{processEvent(3)});
    EXPECT_TRUE(listener->socket().connectedToSender());
}

TEST(UdpTransportTest, EveryRealEventArrivesThroughAForeignFlood) {
    QNOVA_REQUIRE_ROOT();  // the receive buffer is raised past the system's cap
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    UDPSocketEventExporter exporter(listener->port(), senders);
    senders->complete();
    // The listener's first pass connects it to its one sender.
    EXPECT_TRUE(listener->getLogs().empty());
    ASSERT_TRUE(listener->socket().connectedToSender());

    // Each batch waits until the flood has sent as many datagrams again, so
    // the two interleave whatever share of the CPU each thread gets.
    constexpr std::uint32_t EVENTS = 10000;
    constexpr std::uint32_t BATCH = 500;
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> floodSent{0};
    std::atomic<bool> floodKeptUp{true};
    std::thread flood([&] {
        RawSender foreign(listener->port());
        const std::string junk = "junk";
        while (flooding.load(std::memory_order_relaxed)) {
            foreign.sendAnyway(junk);
            floodSent.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread sender([&] {
        for (std::uint32_t first = 0; first < EVENTS; first += BATCH) {
            const std::uint64_t due = floodSent.load() + BATCH;
            // Bounds a stalled flood only.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (floodSent.load() < due && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            floodKeptUp = floodKeptUp && floodSent.load() >= due;
            std::vector<dto::EventDto> batch;
            for (std::uint32_t n = first; n < first + BATCH; ++n) {
                batch.push_back(processEvent(n, 300));
            }
            exporter.exportData(std::move(batch));
        }
    });
    testing::internal::CaptureStderr();
    const auto received = receiveEvents(*listener, EVENTS);
    const std::string err = testing::internal::GetCapturedStderr();
    sender.join();
    flooding = false;
    flood.join();
    EXPECT_TRUE(floodKeptUp.load()) << "the flood stalled";
    EXPECT_GE(floodSent.load(), EVENTS);
    ASSERT_EQ(received.size(), EVENTS);
    for (std::uint32_t n = 0; n < EVENTS; ++n) {
        EXPECT_EQ(std::get<ProcessCreationDto::ProcessCreation>(received[n].payload).pid, n);
    }
    // The kernel turned the flood away: it never reached the buffer.
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err.substr(0, 500);
}

TEST(UdpTransportTest, ExportersNeedNoPrivilegedPortWhereAnyUserMayBindOne) {
    QNOVA_REQUIRE_ROOT();  // a network namespace of its own
    // The network namespace is per thread: this one moves alone, and the
    // sysctl it sets is that namespace's.
    std::thread isolated([] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << 0;
        int start = -1;
        std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
        ASSERT_EQ(start, 0);

        const auto senders = std::make_shared<UDPSocketSenders>();
        auto listener = listenerOnFreePort(senders);
        UDPSocketEventExporter exporter(listener->port(), senders);
        RawSender privileged(listener->port(), 999);
        testing::internal::CaptureStderr();
        privileged.send(dto::EventWriter::compact(processEvent(666)));
        exporter.exportData({processEvent(1)});
        EXPECT_EQ(receiveEvents(*listener, 1), std::vector<dto::EventDto>{processEvent(1)});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(":999 dropped: only the agent's own exporters"), std::string::npos) << err;
    });
    isolated.join();
}

TEST(UdpTransportTest, OversizeEventsAreCutToFitOneDatagram) {
    QNOVA_REQUIRE_ROOT();  // the receive buffer holds the whole batch
    using ProcessCreationDto::ProcessCreation;
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    UDPSocketEventExporter exporter(listener->port(), senders);
    const auto withArgs = [](std::uint32_t pid, std::vector<std::string> args, std::string executable = "/bin/cat") {
        dto::EventDto e = processEvent(pid);
        auto& p = std::get<ProcessCreation>(e.payload);
        p.args = std::move(args);
        p.argsCount = static_cast<std::uint32_t>(p.args.size());
        p.executable = std::move(executable);
        return e;
    };
    std::vector<std::string> many = {"cat", "/etc/shadow"};
    for (int i = 0; i < 20; ++i) {
        many.push_back(std::string(4000, static_cast<char>('a' + i)));
    }
    struct Case {
        const char* name;
        dto::EventDto event;
        bool executableCut;
    };
    const Case cases[] = {
        {"twenty arguments of 4,000 bytes", withArgs(1, many), false},
        {"one argument of 100,000 bytes", withArgs(2, {"cat", "/etc/shadow", std::string(100000, 'x')}), false},
        // 16,380 control bytes, 98,280 bytes once escaped.
        {"arguments of control bytes", withArgs(3, {"cat", "/etc/shadow", std::string(4095, '\x01'),
                                                    std::string(4095, '\x02'), std::string(4095, '\x03'),
                                                    std::string(4095, '\x1f')}),
         false},
        {"multi-byte characters", withArgs(4, {"cat", "/etc/shadow", std::string(30000, 'y') + "\xC3\xA9\xC3\xA9" +
                                                          std::string(40000, 'z')}),
         false},
        {"an executable path of 70,000 bytes", withArgs(5, {"cat", "/etc/shadow"}, "/" + std::string(70000, 'e')),
         true},
    };
    std::vector<dto::EventDto> batch;
    for (const Case& c : cases) {
        EXPECT_GT(dto::EventWriter::compact(c.event).size(), UDPSocket::MAX_PAYLOAD) << c.name;
        batch.push_back(c.event);
    }
    batch.push_back(processEvent(6));  // a small one still goes whole
    testing::internal::CaptureStderr();
    exporter.exportData(batch);
    const auto received = receiveEvents(*listener, batch.size());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(received.size(), batch.size());
    const auto isCut = [](const std::string& whole, const std::string& got) {
        const std::string_view mark = qnova_lib::CUT_MARK;
        return got.size() >= mark.size() && got.compare(got.size() - mark.size(), mark.size(), mark) == 0 &&
               whole.compare(0, got.size() - mark.size(), got, 0, got.size() - mark.size()) == 0 &&
               got.size() < whole.size();
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& sent = std::get<ProcessCreation>(cases[i].event.payload);
        const auto& got = std::get<ProcessCreation>(received[i].payload);
        EXPECT_LE(dto::EventWriter::compact(received[i]).size(), UDPSocket::MAX_PAYLOAD);
        ASSERT_EQ(got.args.size(), sent.args.size());
        EXPECT_EQ(got.pid, sent.pid);
        bool anyCut = false;
        for (std::size_t a = 0; a < sent.args.size(); ++a) {
            if (got.args[a] == sent.args[a]) {
                continue;
            }
            EXPECT_TRUE(isCut(sent.args[a], got.args[a])) << "argument " << a << " of " << got.args[a].size() << " bytes";
            anyCut = true;
        }
        // Short arguments stay whole: a rule can still read them.
        EXPECT_TRUE(got.args[0] == sent.args[0] && got.args[1] == sent.args[1]);
        if (cases[i].executableCut) {
            EXPECT_TRUE(isCut(sent.executable, got.executable));
        } else {
            EXPECT_TRUE(anyCut);
            EXPECT_EQ(got.executable, sent.executable);
        }
    }
    EXPECT_EQ(received.back(), batch.back());
    // The first report of the window; the reporter keeps the later totals.
    EXPECT_EQ(lastTotal(err, "bytes was cut to fit one datagram \\(([0-9]+) events cut since the exporter started\\)"),
              1)
        << err.substr(0, 500);
}

TEST(UdpTransportTest, EventsArriveWholeAndInOrder) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    UDPSocketEventExporter exporter(listener->port(), senders);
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
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    UDPSocketEventExporter exporter(listener->port(), senders);
    const auto burst = processEvents(2000, 200);
    testing::internal::CaptureStderr();
    exporter.exportData(burst);
    const auto received = receiveEvents(*listener, burst.size());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(received.size(), burst.size());
    EXPECT_TRUE(received == burst);
    EXPECT_EQ(err, "");
}

TEST(UdpTransportTest, ReceiveBufferIsGrantedWhole) {
    QNOVA_REQUIRE_ROOT();  // only root passes the system's cap
    auto listener = listenerOnFreePort(std::make_shared<UDPSocketSenders>());
    EXPECT_GE(listener->socket().receiveBufferBytes(), UDPSocketEventListener::RECEIVE_BUFFER_BYTES);
}

TEST(UdpTransportTest, KernelDropsAreReportedAsTheExactTotal) {
    QNOVA_REQUIRE_ROOT();  // the receive buffer is raised past the system's cap
    struct Case {
        const char* name;
        bool refill;  // a second burst once one batch has been read
    };
    const Case cases[] = {
        // No datagram follows the drops; the total is read from the socket.
        {"one overflow", false},
        // Batches take a part of the queue and read the first overflow's
        // count from the socket; the second burst fills that room, each
        // datagram stamped with that count, and overflows again. Those
        // stamps are read after the second count: they lag it.
        {"stamps that lag the count already read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto senders = std::make_shared<UDPSocketSenders>();
        auto listener = listenerOnFreePort(senders);
        UDPSocket sender(listener->port(), false, senders);
        // Far more than the buffer holds while nobody reads: 4 KB datagrams.
        const std::string datagram = dto::EventWriter::compact(processEvent(1, 4000));
        const std::size_t fit = listener->socket().receiveBufferBytes() / UDPSocket::bufferCost(datagram.size());
        const std::vector<std::string_view> burst(fit * 2, datagram);
        std::size_t sent = sender.send(burst.data(), burst.size());
        ASSERT_EQ(sent, burst.size());
        testing::internal::CaptureStderr();
        std::size_t received = 0;
        if (c.refill) {
            // Half the queue: the kernel gives a reader's buffer space back
            // once a quarter of it has been read.
            for (std::size_t got = 1; got > 0 && received < fit / 2;) {
                got = listener->getLogs().size();
                received += got;
            }
            EXPECT_GE(received, fit / 2);
            sent += sender.send(burst.data(), fit);
        }
        received += receiveEvents(*listener, sent - received).size();
        qnova_lib::reporter().flushAll();  // the latest total of the window, if held back
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(received, sent);
        EXPECT_GE(received, fit);
        EXPECT_EQ(lastTotal(err, "the kernel dropped ([0-9]+) datagrams since the listener started"),
                  static_cast<long long>(sent - received))
            << err.substr(0, 500);
    }
}

TEST(UdpTransportTest, BadDatagramsAreReportedAndSkipped) {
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
        const auto senders = std::make_shared<UDPSocketSenders>();
        auto listener = listenerOnFreePort(senders);
        // An exporter's socket, so the bytes are taken; NUL bytes go out too.
        UDPSocket sender(listener->port(), false, senders);
        const std::string_view datagrams[] = {good, c.datagram, good};
        ASSERT_EQ(sender.send(datagrams, 3), 3u);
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
    QNOVA_REQUIRE_ROOT();  // a network namespace of its own
    // Whatever interfaces the host has, the namespace has one more that is not
    // loopback: a veth pair rather than a dummy interface, a driver some
    // kernels lack. Documentation addresses, as nothing leaves the namespace.
    std::thread isolated([] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        ASSERT_EQ(std::system("ip link add qnova-out type veth peer name qnova-peer && "
                              "ip link set qnova-out up && ip link set qnova-peer up && "
                              "ip address add 192.0.2.1/24 dev qnova-out && "
                              "ip address add 2001:db8::1/64 dev qnova-out nodad"),
                  0);
        auto listener = listenerOnFreePort(std::make_shared<UDPSocketSenders>());
        RawSender sender(listener->port());
        sockaddr_storage source{};
        socklen_t length = 0;
        if (sender.family() == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(source);
            in6.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr), 1);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(source);
            in4.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.1", &in4.sin_addr), 1);
            length = sizeof in4;
        }
        ASSERT_TRUE(sender.bindTo(reinterpret_cast<sockaddr*>(&source), length)) << std::strerror(errno);
        sender.send(dto::EventWriter::compact(processEvent(1)));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(listener->getLogs().empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("dropped: only the agent's own exporters to this port may send here"), std::string::npos)
            << err;
    });
    isolated.join();
}

TEST(UdpTransportTest, SenderReportsDatagramsThatCannotBeSent) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    const int port = listener->port();
    UDPSocket sender(port, false, senders);
    testing::internal::CaptureStderr();
    const std::string small = "{}";
    const std::string large(UDPSocket::MAX_DATAGRAM + 1, 'x');
    const std::string_view datagrams[] = {small, large, small};
    EXPECT_EQ(sender.send(datagrams, 3), 2u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("datagram not sent: Message too long (65537 bytes)"), std::string::npos) << err;

    // Nothing listens any more: the kernel's refusal comes back on a later send.
    listener.reset();
    UDPSocketEventExporter lonely(port, senders);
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
    UDPSocketEventListener back(port, senders);
    lonely.exportData({processEvent(5)});
    EXPECT_EQ(receiveEvents(back, 1), std::vector<dto::EventDto>{processEvent(5)});
}

TEST(UdpTransportTest, SendFailuresKeepARunningTotal) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    const int port = listener->port();
    UDPSocket sender(port, false, senders);
    const std::string small = "{}";
    const std::string large(UDPSocket::MAX_DATAGRAM + 1, 'x');
    struct Step {
        std::vector<std::string_view> datagrams;
        std::size_t sent;
        long long total;  // lost since the socket was made, as reported; -1: nothing reported
    };
    const Step steps[] = {
        {{small, small}, 2, -1},
        {{small, large, small}, 2, 1},
        {{large, large}, 0, 3},
        {{small}, 1, -1},
        {{large, small, large}, 1, 5},
    };
    qnova_lib::reporter().flushAll();  // what earlier tests held back is theirs
    testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(sender.send(steps[i].datagrams.data(), steps[i].datagrams.size()), steps[i].sent);
        // Repeats of a key within its window are held back: the latest says all.
        qnova_lib::reporter().flushAll();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(udpSendLossTotal(err, port), steps[i].total) << err;
        testing::internal::CaptureStderr();
    }
    testing::internal::GetCapturedStderr();

    // A refusal comes back on the send after the refused datagram: each one
    // counts that datagram, and the last is counted once a listener is back.
    listener.reset();
    UDPSocketEventExporter lonely(port, senders);
    constexpr int REFUSED = 51;
    testing::internal::CaptureStderr();
    for (int i = 0; i < REFUSED; ++i) {
        lonely.exportData({processEvent(1)});
    }
    UDPSocketEventListener back(port, senders);
    lonely.exportData({processEvent(5)});
    qnova_lib::reporter().flushAll();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiveEvents(back, 1), std::vector<dto::EventDto>{processEvent(5)});
    EXPECT_EQ(udpSendLossTotal(err, port), REFUSED) << err.substr(0, 1000);
}

// The kernel refuses each datagram to a closed port on its own, and its
// refusal fails the next datagram of the same call without an error coming
// back: every refusal is still counted once, and none costs a datagram that
// a listener bound since then would receive.
TEST(UdpTransportTest, EveryRefusedDatagramIsCountedOnceAndAListenerBackGetsTheRest) {
    constexpr std::size_t BURST = 256;
    const auto senders = std::make_shared<UDPSocketSenders>();
    int port = 0;
    {
        auto probe = listenerOnFreePort(senders);
        port = probe->port();
    }
    UDPSocket sender(port, false, senders);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 2 * BURST; ++i) {
        texts.push_back("datagram " + std::to_string(i));
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    qnova_lib::reporter().flushAll();  // what earlier tests held back is theirs
    qnova_test::StderrCapture capture;

    // The first half of the burst: nothing listens.
    EXPECT_EQ(sender.send(views.data(), BURST), BURST);
    qnova_lib::reporter().flushAll();
    std::string err = capture.take();
    EXPECT_EQ(udpSendLossTotal(err, port), static_cast<long long>(BURST)) << err.substr(0, 1000);

    // The second half: a listener is bound again and gets every datagram.
    UDPSocket receiver(port, true, senders);
    EXPECT_EQ(sender.send(views.data() + BURST, BURST), BURST);
    for (std::size_t i = BURST; i < 2 * BURST; ++i) {
        const std::optional<std::string> text = receiver.receive();
        ASSERT_TRUE(text) << "datagram " << i << " missing";
        EXPECT_EQ(*text, texts[i]);
    }
    qnova_lib::reporter().flushAll();
    err = capture.release();
    EXPECT_EQ(udpSendLossTotal(err, port), -1) << err.substr(0, 1000);
}

// An error can come back after the sender has looked at its error queue (a
// busy host answers late). It then fails the sender's next datagram, which
// never left: that one is sent again and arrives, and only the datagram the
// error stands for is counted, under the cause the error names.
TEST(UdpTransportTest, AnErrorForAnEarlierDatagramDoesNotCostTheNextOne) {
    QNOVA_REQUIRE_ROOT();  // a network namespace of its own, with a firewall and a queueing discipline
    std::thread isolated([] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        Hop hop;
        // The firewall turns away datagrams of the refused event's length with
        // "host unreachable". Its answers pass through a class of lo's queue
        // so slow that each waits until the one before it is paid for.
        const dto::EventDto refused = processEvent(1);
        const dto::EventDto kept = processEvent(2, 10);
        const std::size_t refusedLength = dto::EventWriter::compact(refused).size() + 8;  // and the UDP header
        ASSERT_NO_FATAL_FAILURE(runAll({
            "nft add table inet qnova",
            "nft add chain inet qnova in '{ type filter hook input priority 0; }'",
            "nft add rule inet qnova in udp length " + std::to_string(refusedLength) +
                " reject with icmpx type host-unreachable",
            "tc qdisc add dev lo root handle 1: htb r2q 1",
            "tc class add dev lo parent 1: classid 1:1 htb rate 4kbit burst 1 cburst 1 quantum 1514",
            "tc filter add dev lo parent 1: protocol ip u32 match ip protocol 1 0xff flowid 1:1",
            "tc filter add dev lo parent 1: protocol ipv6 u32 match ip6 protocol 58 0xff flowid 1:1",
        }));
        qnova_lib::reporter().flushAll();  // what earlier tests held back is theirs
        qnova_test::StderrCapture capture;
        // The first answer goes at once and leaves the class in debt, so the
        // second comes after the exporter has looked.
        hop.exporter.exportData({refused});
        hop.exporter.exportData({refused});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (queuedBytes(hop.source) <= 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(queuedBytes(hop.source), 0) << "no error came back for the refused datagram";

        hop.exporter.exportData({kept});
        EXPECT_EQ(receiveEvents(*hop.listener, 1), std::vector<dto::EventDto>{kept});
        qnova_lib::reporter().flushAll();
        const std::string err = capture.release();
        EXPECT_EQ(udpSendLossTotal(err, hop.port), 2) << err;
        EXPECT_NE(err.find("datagrams refused, No route to host (host unreachable)"), std::string::npos) << err;
        EXPECT_EQ(err.find("nothing listens"), std::string::npos) << err;
    });
    isolated.join();
}

// However a datagram is refused, and wherever its loss shows (its own send
// failing, an error coming back for it, or both, at once or late), it is
// counted once, under the cause that refused it.
TEST(UdpTransportTest, EveryRefusedDatagramIsCountedOnceWhateverRefusesIt) {
    QNOVA_REQUIRE_ROOT();  // a network namespace of its own, with a firewall and a queueing discipline
    struct Case {
        const char* name;
        const char* rule;  // on the refused datagrams; none: nothing listens on the port
        bool late;         // the answers wait in a slow class of lo's queue
        const char* said;
    };
    const Case cases[] = {
        {"nothing listens", nullptr, false, "datagrams refused, Connection refused (nothing listens on the port)"},
        {"the host is unreachable", "in REFUSED reject with icmpx type host-unreachable", false,
         "datagrams refused, No route to host (host unreachable)"},
        {"the net is unreachable", "in REFUSED reject with icmpx type no-route", false,
         "datagrams refused, Network is unreachable (net unreachable)"},
        // The answers fail later sends, on datagrams that never left.
        {"the host is unreachable, answered late", "in REFUSED reject with icmpx type host-unreachable", true,
         "datagrams refused, No route to host (host unreachable)"},
        // The send fails, and the rule's answer comes back for it too.
        {"a local firewall rejects", "out REFUSED reject with icmpx type host-unreachable", false,
         "datagram not sent: Operation not permitted (answered: host unreachable)"},
        {"a local firewall rejects, answered late", "out REFUSED reject with icmpx type host-unreachable", true,
         "datagram not sent: Operation not permitted"},
        {"a local firewall drops", "out REFUSED drop", false, "datagram not sent: Operation not permitted"},
    };
    constexpr std::uint32_t DATAGRAMS = 64;
    // Refused events are told by their length: pids of three digits.
    const std::size_t refusedLength = dto::EventWriter::compact(processEvent(100)).size() + 8;  // and the UDP header
    std::thread isolated([&] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        ASSERT_NO_FATAL_FAILURE(runAll({
            "nft add table inet qnova",
            "nft add chain inet qnova in '{ type filter hook input priority 0; }'",
            "nft add chain inet qnova out '{ type filter hook output priority 0; }'",
        }));
        for (const Case& c : cases) {
            for (const bool oneBatch : {true, false}) {
                SCOPED_TRACE(std::string(c.name) +
                             (oneBatch ? ", one batch of different events" : ", the same event in each export"));
                const auto senders = std::make_shared<UDPSocketSenders>();
                auto listener = listenerOnFreePort(senders);
                const int port = listener->port();
                std::vector<std::string> setUp = {"nft flush chain inet qnova in", "nft flush chain inet qnova out"};
                if (c.rule == nullptr) {
                    listener.reset();
                } else {
                    std::string rule = c.rule;
                    rule.replace(rule.find("REFUSED"), 7,
                                 "udp dport " + std::to_string(port) + " udp length " + std::to_string(refusedLength));
                    setUp.push_back("nft add rule inet qnova " + rule);
                }
                if (c.late) {
                    // The first answer goes at once and leaves the class in
                    // debt; each later one waits for the one before.
                    setUp.insert(setUp.end(),
                                 {"tc qdisc add dev lo root handle 1: htb r2q 1",
                                  "tc class add dev lo parent 1: classid 1:1 htb rate 400kbit burst 1 cburst 1 "
                                  "quantum 1514",
                                  "tc filter add dev lo parent 1: protocol ip u32 match ip protocol 1 0xff flowid 1:1",
                                  "tc filter add dev lo parent 1: protocol ipv6 u32 match ip6 protocol 58 0xff "
                                  "flowid 1:1"});
                }
                ASSERT_NO_FATAL_FAILURE(runAll(setUp));
                UDPSocketEventExporter exporter(port, senders);
                qnova_lib::reporter().flushAll();  // what earlier runs held back is theirs
                qnova_test::StderrCapture capture;
                if (oneBatch) {
                    std::vector<dto::EventDto> batch;
                    for (std::uint32_t n = 100; n < 100 + DATAGRAMS; ++n) {
                        batch.push_back(processEvent(n));
                    }
                    exporter.exportData(std::move(batch));
                } else {
                    for (std::uint32_t i = 0; i < DATAGRAMS; ++i) {
                        exporter.exportData({processEvent(107)});
                    }
                }
                if (c.late) {
                    // Once every answer has come, one more event, which the
                    // firewall lets pass, makes the exporter look at them.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (slowAnswersSent() < DATAGRAMS && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    EXPECT_EQ(slowAnswersSent(), DATAGRAMS);
                    const dto::EventDto passed = processEvent(1000);
                    exporter.exportData({passed});
                    EXPECT_EQ(receiveEvents(*listener, 1), std::vector<dto::EventDto>{passed});
                    ASSERT_NO_FATAL_FAILURE(runAll({"tc qdisc del dev lo root"}));
                }
                qnova_lib::reporter().flushAll();
                const std::string err = capture.release();
                EXPECT_EQ(udpSendLossTotal(err, port), DATAGRAMS) << err.substr(0, 2000);
                EXPECT_NE(err.find(c.said), std::string::npos) << err.substr(0, 2000);
            }
        }
    });
    isolated.join();
}

// Losses of different kinds meet on one sender: a local firewall that drops
// (no answer ever comes) or rejects (its answer fails a later send), peers
// that refuse, answers that wait in a slow queue. Events of one command
// share their first hundreds of bytes, more than an error quotes, so an
// answer cannot tell them apart by its quote. Each lost datagram is still
// counted once, under the cause that refused it; where the kernel had no
// room for the errors that came back, the report says the total may be short.
TEST(UdpTransportTest, EveryLostDatagramIsCountedOnceUnderItsOwnCause) {
    QNOVA_REQUIRE_ROOT();  // a network namespace of its own, with a firewall and a queueing discipline
    // Alike in their first 1,500 bytes; told apart by their lengths.
    const auto alike = [](std::size_t n) { return processEvent(7, 1300 + n); };
    const auto lengthOf = [](const dto::EventDto& event) {
        return std::to_string(dto::EventWriter::compact(event).size() + 8);  // and the UDP header
    };
    struct Step {
        std::vector<std::string> commands;  // "PORT" stands for the exporter's port
        std::vector<std::vector<dto::EventDto>> exports;
        long long refusals = 0;  // wait until this many have come back, then remove the slow class
    };
    // The datagrams, not the answers, wait in the slow class: the kernel
    // answers at its own pace, and a queue of answers would hold back the
    // ones that do not fit its sender's buffer.
    const std::string slow[] = {
        "tc qdisc add dev lo root handle 1: htb r2q 1",
        "tc class add dev lo parent 1: classid 1:1 htb rate 8mbit burst 1 cburst 1 quantum 1514",
        "tc filter add dev lo parent 1: protocol ip u32 match ip protocol 17 0xff flowid 1:1",
        "tc filter add dev lo parent 1: protocol ipv6 u32 match ip6 protocol 17 0xff flowid 1:1",
    };
    std::vector<dto::EventDto> dropped, refused, lateBatch;
    for (std::size_t n = 0; n < 20; ++n) {
        dropped.push_back(alike(n));
    }
    for (std::size_t n = 20; n < 42; ++n) {
        refused.push_back(alike(n));
    }
    for (std::size_t n = 0; n < 256; ++n) {
        lateBatch.push_back(alike(n));
    }
    const dto::EventDto a = alike(0);
    const dto::EventDto f = alike(1);
    const Step lateSteps[] = {
        {{slow[0], slow[1], slow[2], slow[3]}, {lateBatch}, 256},
        {{}, {{alike(300)}, {alike(301)}}, 0},
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool smallQueue;  // the exporter's receive buffer as the system gives it by default
        std::uint64_t lost;
        std::vector<std::string> said;
        std::vector<std::string> unsaid;
    };
    const Case cases[] = {
        {"dropped by a local firewall, then refused by the peer",
         {{{"nft add rule inet qnova out udp dport PORT drop"}, {dropped}},
          {{"nft flush chain inet qnova out"}, {refused}}},
         false,
         42,
         {"datagram not sent: Operation not permitted; ",
          "datagrams refused, Connection refused (nothing listens on the port)"},
         {}},
        {"a batch refused, answered late", {lateSteps[0], lateSteps[1]}, false, 258,
         {"datagrams refused, Connection refused (nothing listens on the port)"}, {}},
        {"one refused by the peer, the next rejected by a local firewall",
         {{{"nft add rule inet qnova out udp dport PORT udp length " + lengthOf(f) +
            " reject with icmpx type host-unreachable"},
           std::vector<std::vector<dto::EventDto>>(16, {a, f})}},
         false,
         32,
         {"datagram not sent: Operation not permitted (answered: host unreachable)",
          "datagrams refused, Connection refused (nothing listens on the port)"},
         {"answered: nothing listens"}},
        {"more refusals than the error queue holds", {lateSteps[0], lateSteps[1]}, true, 258,
         {"may be short"}, {}},
    };
    std::thread isolated([&] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        ASSERT_NO_FATAL_FAILURE(runAll({
            "nft add table inet qnova",
            "nft add chain inet qnova out '{ type filter hook output priority 0; }'",
        }));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NO_FATAL_FAILURE(runAll({"nft flush chain inet qnova out"}));
            const auto senders = std::make_shared<UDPSocketSenders>();
            const int port = listenerOnFreePort(senders)->port();  // and nothing listens there any more
            UDPSocketEventExporter exporter(port, senders);
            // Room in the slow class for a whole batch: it holds the
            // datagrams against the exporter's send buffer.
            const int exporterFd = socketBoundTo(exporter.socket().source());
            ASSERT_GE(exporterFd, 0);
            const int sendRoom = 16 << 20;
            ASSERT_EQ(::setsockopt(exporterFd, SOL_SOCKET, SO_SNDBUFFORCE, &sendRoom, sizeof sendRoom), 0);
            if (c.smallQueue) {
                int room = 0;
                std::ifstream("/proc/sys/net/core/rmem_default") >> room;
                room /= 2;  // the kernel doubles it
                ASSERT_EQ(::setsockopt(exporterFd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0)
                    << std::strerror(errno);
            }
            qnova_lib::reporter().flushAll();  // what earlier runs held back is theirs
            qnova_test::StderrCapture capture;
            for (const Step& step : c.steps) {
                const long long before = unreachablesReceived();
                for (std::string command : step.commands) {
                    if (const auto at = command.find("PORT"); at != std::string::npos) {
                        command.replace(at, 4, std::to_string(port));
                    }
                    ASSERT_NO_FATAL_FAILURE(runAll({command}));
                }
                for (const auto& batch : step.exports) {
                    exporter.exportData(batch);
                }
                if (step.refusals > 0) {
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (unreachablesReceived() - before < step.refusals &&
                           std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    EXPECT_EQ(unreachablesReceived() - before, step.refusals);
                    ASSERT_NO_FATAL_FAILURE(runAll({"tc qdisc del dev lo root"}));
                }
            }
            qnova_lib::reporter().flushAll();
            const std::string err = capture.release();
            if (c.smallQueue) {
                EXPECT_LT(udpSendLossTotal(err, port), static_cast<long long>(c.lost)) << err.substr(0, 3000);
            } else {
                EXPECT_EQ(udpSendLossTotal(err, port), static_cast<long long>(c.lost)) << err.substr(0, 3000);
                EXPECT_EQ(err.find("may be short"), std::string::npos) << err.substr(0, 3000);
            }
            for (const std::string& said : c.said) {
                EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err.substr(0, 3000);
            }
            for (const std::string& unsaid : c.unsaid) {
                EXPECT_EQ(err.find(unsaid), std::string::npos) << unsaid << "\n" << err.substr(0, 3000);
            }
        }
    });
    isolated.join();
}

// Errors can be forged, and come faster than the sender reads them. Here the
// exporter's error queue is made deep enough to hold more than it may read
// for one datagram, as forgers faster than its reads would keep it: each
// datagram is tried a bounded number of times, then counted lost, and the
// export ends. Once the errors stop, the next datagram goes out.
TEST(UdpTransportTest, ErrorsWithoutEndCannotHoldTheExporter) {
    QNOVA_REQUIRE_ROOT();  // raw sockets and a buffer past the system's cap, in a network namespace of its own
    std::thread isolated([] {
        ASSERT_NO_FATAL_FAILURE(enterPrivateNetwork());
        Hop hop;
        const int exporterFd = socketBoundTo(hop.source);
        ASSERT_GE(exporterFd, 0);
        const qnova_test::ForgedIcmpError forged(hop.source, hop.port);
        ASSERT_TRUE(forged.send()) << std::strerror(errno);
        const long long perError = queuedBytes(hop.source);
        ASSERT_GT(perError, 0);
        constexpr std::size_t FORGED = UDPSocketErrorQueue::LOOK_LIMIT * (UDPSocket::SEND_TRIES + 1);
        const int room = static_cast<int>(perError * static_cast<long long>(FORGED) * 2);
        ASSERT_EQ(::setsockopt(exporterFd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0) << std::strerror(errno);
        for (std::size_t i = 1; i < FORGED; ++i) {
            ASSERT_TRUE(forged.send()) << std::strerror(errno);
        }
        ASSERT_EQ(queuedBytes(hop.source), perError * static_cast<long long>(FORGED)) << "the queue dropped errors";

        qnova_lib::reporter().flushAll();  // what earlier tests held back is theirs
        qnova_test::StderrCapture capture;
        hop.exporter.exportData({processEvent(1)});
        qnova_lib::reporter().flushAll();
        const std::string err = capture.release();
        EXPECT_NE(err.find("datagram not sent: " + std::to_string(UDPSocket::SEND_TRIES) +
                           " tries, each failed by an error for an earlier datagram, the last No route to host "
                           "(host unreachable)"),
                  std::string::npos)
            << err.substr(0, 2000);

        const dto::EventDto kept = processEvent(2);
        hop.exporter.exportData({kept});
        EXPECT_EQ(receiveEvents(*hop.listener, 1), std::vector<dto::EventDto>{kept});
    });
    isolated.join();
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
                UDPSocket socket(c.port, bind, std::make_shared<UDPSocketSenders>());
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_NE(testing::internal::GetCapturedStderr().find(
                          "Socket: exception was caught in constructor, cleaning up..."),
                      std::string::npos);
        }
    }

    const auto senders = std::make_shared<UDPSocketSenders>();
    auto listener = listenerOnFreePort(senders);
    const auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto fdsBefore = openFds();
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                UDPSocketEventListener second(listener->port(), senders);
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
    EXPECT_NO_THROW(UDPSocketEventListener again(port, senders));
}

// With every descriptor taken (a host out of them, or the agent's own limit
// reached), no socket can be made: the error says why.
TEST(UdpTransportTest, ASocketThatCannotBeMadeNamesItsCause) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe before a
    // virtual call; with no descriptor left they report every such call.
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes away";
#endif
    const auto senders = std::make_shared<UDPSocketSenders>();
    const int port = listenerOnFreePort(senders)->port();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const bool bind : {true, false}) {
        SCOPED_TRACE(bind ? "a listener's socket" : "an exporter's socket");
        qnova_test::StderrCapture capture;  // its descriptors are taken before the limit
        // The lowest free descriptor becomes the limit, so the next is refused.
        const int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit exhausted = limit;
        exhausted.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
        std::string what;
        try {
            UDPSocket socket(port, bind, senders);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(what, "Failed to create socket. " + std::string(std::strerror(EMFILE)));
        EXPECT_NE(capture.release().find("cleaning up..."), std::string::npos);
    }
}

TEST(UdpTransportTest, IdlePortGivesAnEmptyBatch) {
    auto listener = listenerOnFreePort(std::make_shared<UDPSocketSenders>());
    EXPECT_TRUE(listener->getLogs().empty());
}
