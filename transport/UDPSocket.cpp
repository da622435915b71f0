#include "transport/UDPSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/PrivilegedPort.h"
#include "transport/WriteAll.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Room for bursts between two passes of the listening service: the default
// buffer (about 200 KiB) holds only a few hundred event datagrams.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

// Datagrams per sendmmsg call: a burst of events costs a few calls instead of
// one per event, while the receiver, woken by the first, reads along.
constexpr std::size_t SEND_BATCH = 256;

bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The port field sits at the same offset in both families.
int portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// "[::1]:40000" or "127.0.0.1:40000", for reports.
std::string senderText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(portOf(address));
    }
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    }
    return std::string(text) + ":" + std::to_string(portOf(address));
}

std::string_view upToNul(const char* data, std::size_t length) {
    const void* nul = std::memchr(data, '\0', length);
    return {data, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : length};
}

}  // namespace

// Room for one recvmmsg call. The buffers are left uninitialised, so only the
// pages that datagrams actually fill become resident.
struct UDPSocket::ReceiveSlots {
    static constexpr std::size_t COUNT = 32;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint32_t))];
    };

    std::unique_ptr<char[]> buffers{new char[COUNT * MAX_DATAGRAM]};
    mmsghdr headers[COUNT]{};
    iovec io[COUNT]{};
    sockaddr_storage sources[COUNT]{};  // msg_name: each datagram's sender
    Control controls[COUNT]{};
    std::size_t filled = 0;  // datagrams the last call gave
    std::size_t next = 0;    // the first of them not yet looked at
};

void enableSockets() {}
void disableSockets() {}

UDPSocket::UDPSocket(int port, bool bindSocket, const std::set<int>& reservedSourcePorts)
    : m_bindSocket(bindSocket), m_port(port) {
    try {
        initSocket(reservedSourcePorts);
    } catch (const std::exception&) {
        qnova_lib::reporter().report(reportKey() + " setup",
                                     "Socket: exception was caught in constructor, cleaning up...");
        m_sock.reset();
        throw;
    }
}

UDPSocket::UDPSocket(UDPSocket&&) noexcept = default;
UDPSocket& UDPSocket::operator=(UDPSocket&&) noexcept = default;
UDPSocket::~UDPSocket() = default;

std::string UDPSocket::reportKey() const {
    return std::string(m_bindSocket ? "udp listener " : "udp exporter ") + std::to_string(m_port);
}

void UDPSocket::initSocket(const std::set<int>& reservedSourcePorts) {
    enableSockets();
    // The resolver takes any decimal text and reduces it modulo 65536 (70000
    // would become 4464), so the range is checked here.
    if (m_port < 1 || m_port > 65535) {
        throw std::invalid_argument("Invalid UDP port: " + std::to_string(m_port));
    }
    const std::string service = std::to_string(m_port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = 0;  // no AI_PASSIVE: no host name then means loopback
    addrinfo* raw = nullptr;
    if (const int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &raw); rc != 0) {
        throw std::runtime_error(::gai_strerror(rc));
    }
    AddrInfoPtr addresses(raw);

    const addrinfo* chosen = nullptr;
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        qnova_lib::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (!fd) {
            continue;
        }
        int sourcePort = 0;
        if (m_bindSocket) {
            if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
                throw std::runtime_error("Failed to bind socket.");
            }
        } else {
            // The source port is the sender's credential: bound on the
            // destination's own loopback address, so it reaches no other
            // interface and leaves the wildcard free for other programs.
            sourcePort = transport_udp::bindPrivilegedPort(fd.get(), entry->ai_addr, entry->ai_addrlen,
                                                           reservedSourcePorts);
            if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
                // Connected so that the kernel reports a refusing port (ICMP
                // unreachable) on the next send instead of dropping it unseen;
                // connecting a datagram socket sends nothing to the peer.
                continue;
            }
        }
        m_sock = std::move(fd);
        m_sourcePort = sourcePort;
        chosen = entry;
        break;
    }
    if (chosen == nullptr) {
        throw std::runtime_error("Failed to create socket.");
    }

    timeval timeout{};
    timeout.tv_sec = 1;
    timeout.tv_usec = 0;
    if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        throw std::runtime_error("Failed to set socket timeout.");
    }
    if (m_bindSocket) {
        m_unprivilegedPortStart = transport_udp::unprivilegedPortStart();
        // SO_RCVBUFFORCE passes the rmem_max cap but needs CAP_NET_ADMIN;
        // without it the capped SO_RCVBUF is the best there is.
        const int bytes = RECEIVE_BUFFER_BYTES;
        if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
            ::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
            qnova_lib::reporter().report(reportKey() + " buffer", "UDP listener on port " + service +
                                                          ": cannot raise the receive buffer: " +
                                                          transport_io::errorText(errno));
        }
        const int on = 1;
        if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
            qnova_lib::reporter().report(reportKey() + " overflow", "UDP listener on port " + service +
                                                          ": kernel drops will not be counted: " +
                                                          transport_io::errorText(errno));
        }
    }
}

bool UDPSocket::send(const std::string& text) {
    const std::string_view view = upToNul(text.data(), text.size());
    return sendViews(&view, 1) == 1;
}

std::size_t UDPSocket::send(const std::string* texts, std::size_t count) {
    std::vector<std::string_view> views;
    views.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        views.push_back(upToNul(texts[i].data(), texts[i].size()));
    }
    return sendViews(views.data(), views.size());
}

std::size_t UDPSocket::sendViews(const std::string_view* texts, std::size_t count) {
    mmsghdr headers[SEND_BATCH];
    iovec io[SEND_BATCH];
    std::size_t sent = 0;
    std::size_t next = 0;
    // A refusal (ICMP unreachable) belongs to an earlier datagram; reading it
    // cleared it, so the datagram it was reported on is tried once more in
    // case the listener is back.
    std::size_t retried = std::numeric_limits<std::size_t>::max();
    while (next < count) {
        const std::size_t n = std::min(SEND_BATCH, count - next);
        for (std::size_t i = 0; i < n; ++i) {
            io[i] = iovec{const_cast<char*>(texts[next + i].data()), texts[next + i].size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &io[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // Stops at the first datagram that fails; that one is retried alone
        // below, which gives its error.
        const int got = ::sendmmsg(m_sock.get(), headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (got > 0) {
            next += static_cast<std::size_t>(got);
            sent += static_cast<std::size_t>(got);
            continue;
        }
        const int error = got < 0 ? errno : EIO;
        if (error == EINTR) {
            continue;
        }
        std::string why = transport_io::errorText(error);
        if (error == ECONNREFUSED) {
            qnova_lib::reporter().report(reportKey() + " refused",
                                         "UDP exporter to port " + std::to_string(m_port) +
                                             ": datagrams refused, " + why + " (nothing listens on the port)");
            if (retried != next) {
                retried = next;
                continue;
            }
        } else {
            if (error == EMSGSIZE) {
                why += " (" + std::to_string(texts[next].size()) + " bytes)";
            }
            // Keyed by cause: a refusing peer must not mute a too-large datagram.
            qnova_lib::reporter().report(reportKey() + " " + std::to_string(error),
                                         "UDP exporter to port " + std::to_string(m_port) +
                                             ": datagram not sent: " + why);
        }
        ++next;  // this one is lost; the rest still go
    }
    return sent;
}

std::optional<std::string> UDPSocket::receive(std::chrono::steady_clock::time_point deadline) {
    if (const std::optional<std::string_view> text = receiveView(deadline)) {
        return std::string(*text);
    }
    return std::nullopt;
}

std::optional<std::string_view> UDPSocket::receiveView(std::chrono::steady_clock::time_point deadline) {
    if (!m_slots) {
        m_slots = std::make_unique<ReceiveSlots>();
    }
    ReceiveSlots& slots = *m_slots;
    bool skipped = false;
    for (;;) {
        while (slots.next < slots.filled) {
            std::string_view text;
            if (accept(slots.next++, text)) {
                return text;
            }
            skipped = true;
        }
        // A stream of skipped datagrams must not hold the caller past its
        // deadline; the first wait of a call is bounded by the time-out.
        if (skipped && std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < ReceiveSlots::COUNT; ++i) {
            slots.io[i] = iovec{slots.buffers.get() + i * MAX_DATAGRAM, MAX_DATAGRAM};
            msghdr& message = slots.headers[i].msg_hdr;
            message = msghdr{};
            message.msg_name = &slots.sources[i];
            message.msg_namelen = sizeof slots.sources[i];
            message.msg_iov = &slots.io[i];
            message.msg_iovlen = 1;
            message.msg_control = slots.controls[i].bytes;
            message.msg_controllen = sizeof slots.controls[i].bytes;
        }
        // MSG_WAITFORONE: wait (up to the 1 s time-out) for the first
        // datagram only, then take what is already queued. MSG_TRUNC: each
        // length is the datagram's real one, so a cut one is seen.
        const int got = ::recvmmsg(m_sock.get(), slots.headers, ReceiveSlots::COUNT,
                                   MSG_WAITFORONE | MSG_TRUNC | MSG_CMSG_CLOEXEC, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The 1 s time-out, or a failed receive. An idle socket gives
            // its buffers back: large datagrams leave their pages resident.
            m_slots.reset();
            return std::nullopt;
        }
        slots.filled = static_cast<std::size_t>(got);
        slots.next = 0;
    }
}

bool UDPSocket::accept(std::size_t slot, std::string_view& text) {
    ReceiveSlots& slots = *m_slots;
    msghdr& message = slots.headers[slot].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            if (drops != m_kernelDrops) {
                qnova_lib::reporter().report(reportKey() + " drops",
                                             "UDP listener on port " + std::to_string(m_port) +
                                                 ": the kernel dropped " + std::to_string(drops - m_kernelDrops) +
                                                 " datagrams (receive buffer full)");
                m_kernelDrops = drops;
            }
        }
    }
    const std::size_t length = slots.headers[slot].msg_len;
    const sockaddr_storage& source = slots.sources[slot];
    if ((message.msg_flags & MSG_TRUNC) != 0 || length > MAX_DATAGRAM) {
        qnova_lib::reporter().report(reportKey() + " size", "UDP listener on port " + std::to_string(m_port) +
                                                                ": datagram of " + std::to_string(length) +
                                                                " bytes cut short, skipped");
        return false;
    }
    // Only root can bind below the limit, and only a local process can send
    // from loopback: anything else is not one of the agent's exporters.
    const bool foreignAddress = !isLoopback(source);
    if (foreignAddress || portOf(source) >= m_unprivilegedPortStart) {
        ++m_rejected;
        qnova_lib::reporter().report(
            reportKey() + " source",
            "UDP listener on port " + std::to_string(m_port) + ": datagram from " + senderText(source) +
                (foreignAddress ? ", a non-loopback address"
                                : ", an unprivileged port (>= " + std::to_string(m_unprivilegedPortStart) + ")") +
                ", dropped: only the agent's own exporters may send here (" + std::to_string(m_rejected) +
                " dropped so far)");
        return false;
    }
    text = upToNul(slots.buffers.get() + slot * MAX_DATAGRAM, length);
    return true;
}
