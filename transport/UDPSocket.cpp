#include "transport/UDPSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/WriteAll.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Room for bursts between two passes of the listening service: the default
// buffer (about 200 KiB) holds only a few hundred event datagrams.
constexpr int RECEIVE_BUFFER_BYTES = 8 * 1024 * 1024;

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

}  // namespace

void enableSockets() {}
void disableSockets() {}

UDPSocket::UDPSocket(int port, bool bindSocket) : m_bindSocket(bindSocket), m_port(port) {
    try {
        initSocket();
    } catch (const std::exception&) {
        qnova_lib::reporter().report(reportKey() + " setup",
                                     "Socket: exception was caught in constructor, cleaning up...");
        m_sock.reset();
        throw;
    }
}

std::string UDPSocket::reportKey() const {
    return std::string(m_bindSocket ? "udp listener " : "udp exporter ") + std::to_string(m_port);
}

void UDPSocket::initSocket() {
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
        if (m_bindSocket) {
            if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
                throw std::runtime_error("Failed to bind socket.");
            }
        } else if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            // Connected so that the kernel reports a refusing port (ICMP
            // unreachable) on the next send instead of dropping it unseen;
            // connecting a datagram socket sends nothing to the peer.
            continue;
        }
        m_sock = std::move(fd);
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
    const std::size_t length = std::strlen(text.c_str());
    bool refusalSeen = false;
    for (;;) {
        const ssize_t sent = ::send(m_sock.get(), text.data(), length, MSG_NOSIGNAL);
        if (sent >= 0) {
            return true;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        std::string why = transport_io::errorText(error);
        if (error == ECONNREFUSED) {
            // The refusal (ICMP unreachable) belongs to an earlier datagram;
            // reading it cleared it, so this one is tried once more in case
            // the listener is back.
            qnova_lib::reporter().report(reportKey() + " refused",
                                         "UDP exporter to port " + std::to_string(m_port) +
                                             ": datagrams refused, " + why + " (nothing listens on the port)");
            if (!refusalSeen) {
                refusalSeen = true;
                continue;
            }
            return false;
        }
        if (error == EMSGSIZE) {
            why += " (" + std::to_string(length) + " bytes)";
        }
        // Keyed by cause: a refusing peer must not mute a too-large datagram.
        qnova_lib::reporter().report(reportKey() + " " + std::to_string(error),
                                     "UDP exporter to port " + std::to_string(m_port) +
                                         ": datagram not sent: " + why);
        return false;
    }
}

std::optional<std::string> UDPSocket::receive(std::chrono::steady_clock::time_point deadline) {
    std::vector<char>& buffer = m_buffer;
    buffer.resize(MAX_DATAGRAM);
    for (;;) {
        sockaddr_storage source{};
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;

        // MSG_TRUNC: the result is the datagram's real length, so a cut one is seen.
        const ssize_t got = ::recvmsg(m_sock.get(), &message, MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;  // the 1 s time-out, or a failed receive
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t drops = 0;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                if (drops != m_kernelDrops) {
                    qnova_lib::reporter().report(
                        reportKey() + " drops",
                        "UDP listener on port " + std::to_string(m_port) + ": the kernel dropped " +
                            std::to_string(drops - m_kernelDrops) +
                            " datagrams (receive buffer full)");
                    m_kernelDrops = drops;
                }
            }
        }
        if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(got) > buffer.size()) {
            qnova_lib::reporter().report(reportKey() + " size",
                                         "UDP listener on port " + std::to_string(m_port) + ": datagram of " +
                                             std::to_string(got) + " bytes cut short, skipped");
        } else if (!isLoopback(source)) {
            qnova_lib::reporter().report(reportKey() + " source",
                                         "UDP listener on port " + std::to_string(m_port) +
                                             ": datagram from a non-loopback address, skipped");
        } else {
            const std::size_t length = static_cast<std::size_t>(got);
            const void* nul = std::memchr(buffer.data(), '\0', length);
            return std::string(buffer.data(),
                               nul != nullptr ? static_cast<const char*>(nul) - buffer.data() : length);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}
