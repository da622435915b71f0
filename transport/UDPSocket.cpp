#include "transport/UDPSocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/OutputFile.h"
#include "transport/WriteAll.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Datagrams per sendmmsg call: a burst of events costs a few calls instead of
// one per event, while the receiver, woken by the first, reads along.
constexpr std::size_t SEND_BATCH = 256;

// Ephemeral ports tried before giving up on one that no listener will bind:
// the kernel hands out ports at random, so one listener port in its range is
// met rarely and a few of them never many times in a row.
constexpr int SOURCE_PORT_TRIES = 64;

// The port field sits at the same offset in both families.
int portOf(const sockaddr_storage& address) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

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
    bool drained = false;    // the last call left the queue empty
};

void enableSockets() {}
void disableSockets() {}

UDPSocket::UDPSocket(int port, bool bindSocket, std::shared_ptr<UDPSocketSenders> senders,
                     std::size_t receiveBufferBytes)
    : m_bindSocket(bindSocket), m_port(port), m_senders(std::move(senders)), m_errors(reportKey(), port) {
    try {
        initSocket(receiveBufferBytes);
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

void UDPSocket::initSocket(std::size_t receiveBufferBytes) {
    enableSockets();
    // The resolver takes any decimal text and reduces it modulo 65536 (70000
    // would become 4464), so the range is checked here.
    if (m_port < 1 || m_port > 65535) {
        throw std::invalid_argument("Invalid UDP port: " + std::to_string(m_port));
    }
    if (!m_senders) {
        throw std::invalid_argument("UDP socket without the table of the agent's senders");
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
    std::string failure;  // why the last address gave no socket
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        qnova_lib::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (!fd) {
            failure = transport_io::errorText(errno);
            continue;
        }
        if (m_bindSocket) {
            if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
                throw std::runtime_error("Failed to bind socket.");
            }
        } else {
            bindEphemeralSource(fd, entry->ai_addr, entry->ai_addrlen);
            // Each refusal (ICMP unreachable) gets an entry of its own in the
            // error queue: the socket's one pending error holds only the last.
            const int on = 1;
            const bool six = entry->ai_family == AF_INET6;
            if (::setsockopt(fd.get(), six ? SOL_IPV6 : SOL_IP, six ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) !=
                0) {
                throw std::runtime_error("Failed to ask for the UDP refusals: " + transport_io::errorText(errno));
            }
            if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
                // Connected so that the kernel reports a refusing port (ICMP
                // unreachable) on the next send instead of dropping it unseen;
                // connecting a datagram socket sends nothing to the peer.
                failure = "cannot connect: " + transport_io::errorText(errno);
                continue;
            }
            m_errors.setFamily(entry->ai_family);
        }
        m_sock = std::move(fd);
        chosen = entry;
        break;
    }
    if (chosen == nullptr) {
        throw std::runtime_error(failure.empty() ? "Failed to create socket." : "Failed to create socket. " + failure);
    }

    timeval timeout{};
    timeout.tv_sec = 1;
    timeout.tv_usec = 0;
    if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        throw std::runtime_error("Failed to set socket timeout.");
    }
    if (m_bindSocket) {
        setReceiveBuffer(receiveBufferBytes);
        const int on = 1;
        if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
            qnova_lib::reporter().report(reportKey() + " overflow", "UDP listener on port " + service +
                                                          ": kernel drops will not be counted: " +
                                                          transport_io::errorText(errno));
        }
    } else {
        // Every refusal of a whole batch waits in the error queue until the
        // look after the batch's call; entries that find no room are
        // dropped unseen, and their datagrams go uncounted.
        setReceiveBuffer(SEND_BATCH * UDPSocketErrorQueue::ENTRY_COST);
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(m_sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            throw std::runtime_error("Failed to read the UDP source address: " + transport_io::errorText(errno));
        }
        m_source = UDPSocketSenders::Sender::of(local);
        m_senders->record(m_port, local);
    }
}

void UDPSocket::bindEphemeralSource(qnova_lib::UniqueFd& fd, const sockaddr* destination, socklen_t length) {
    // Bound on the destination's own loopback address, so the source reaches
    // no other interface and a listener can name it exactly. A port that a
    // listener will bind later is held open while the next is drawn, so the
    // kernel cannot hand it out again.
    sockaddr_storage local{};
    std::memcpy(&local, destination, length);
    std::vector<qnova_lib::UniqueFd> refused;
    for (int attempt = 0; attempt < SOURCE_PORT_TRIES; ++attempt) {
        reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
            throw std::runtime_error("Failed to bind the UDP source address: " + transport_io::errorText(errno));
        }
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
            throw std::runtime_error("Failed to read the UDP source address: " + transport_io::errorText(errno));
        }
        if (m_senders->listenerPorts().count(portOf(bound)) == 0) {
            return;
        }
        refused.push_back(std::move(fd));
        fd.reset(::socket(destination->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            throw std::runtime_error("Failed to create socket. " + transport_io::errorText(errno));
        }
    }
    throw std::runtime_error("No UDP source port outside the listeners' ports");
}

void UDPSocket::setReceiveBuffer(std::size_t bytes) {
    if (bytes == 0) {
        bytes = static_cast<std::size_t>(std::numeric_limits<int>::max());
    }
    // The kernel doubles what it is asked for (its own estimate of the
    // overhead) and counts each datagram's true size against the result;
    // bufferCost already counts that overhead, so half is asked for.
    // SO_RCVBUFFORCE passes the rmem_max cap but needs CAP_NET_ADMIN;
    // without it the capped SO_RCVBUF is the best there is.
    const int asked = static_cast<int>(std::min<std::size_t>(bytes / 2 + 1, std::numeric_limits<int>::max() / 2));
    if (::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        ::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(m_sock.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
        throw std::runtime_error("Failed to read the socket's receive buffer: " + transport_io::errorText(errno));
    }
    m_receiveBufferBytes = static_cast<std::size_t>(granted);
    if (m_receiveBufferBytes < bytes) {
        const std::string side = m_bindSocket ? "UDP listener on port " : "UDP exporter to port ";
        qnova_lib::reporter().report(reportKey() + " buffer",
                                     side + std::to_string(m_port) + ": receive buffer of " +
                                         std::to_string(m_receiveBufferBytes) + " bytes granted, " +
                                         std::to_string(bytes) + " needed (run as root): " +
                                         (m_bindSocket ? "bursts beyond it will be dropped"
                                                       : "refusals beyond it may go uncounted"));
    }
}

bool UDPSocket::send(const std::string& text) {
    const std::string_view view = upToNul(text.data(), text.size());
    return send(&view, 1) == 1;
}

std::size_t UDPSocket::send(const std::string_view* texts, std::size_t count) {
    mmsghdr headers[SEND_BATCH];
    iovec io[SEND_BATCH];
    std::size_t sent = 0;
    std::size_t next = 0;
    std::size_t tries = 0;  // failed sends of texts[next]
    while (next < count) {
        const std::size_t n = std::min(SEND_BATCH, count - next);
        for (std::size_t i = 0; i < n; ++i) {
            io[i] = iovec{const_cast<char*>(texts[next + i].data()), texts[next + i].size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &io[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // sendmmsg stops at the first datagram that fails and counts those
        // before it; the error of a datagram after one that went out is not
        // told. An ICMP error for an earlier datagram fails the next send on
        // a datagram that never left, whatever the error: so losses are
        // counted from the error queue, where each such error has an entry,
        // and a datagram failed by one is sent again.
        const int got = ::sendmmsg(m_sock.get(), headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
        const int error = got < 0 ? errno : (got == 0 ? EIO : 0);
        if (got > 0) {
            // A datagram that failed before went out this time.
            m_errors.settleOther();
            m_errors.wentOut(texts + next, static_cast<std::size_t>(got));
            tries = 0;
            next += static_cast<std::size_t>(got);
            sent += static_cast<std::size_t>(got);
        }
        const bool failed = static_cast<std::size_t>(std::max(got, 0)) < n && error != EINTR;
        const bool untold = failed && got > 0;
        if (failed) {
            ++tries;
        }
        if (error == EPERM) {
            m_errors.ownTry();
        }
        // sendmmsg did not tell why the datagram after the last that went
        // out failed. A send failed by an earlier datagram's pending error
        // never reached a firewall, and no answer of its own will come. One
        // that a firewall rejected has its answer's error pending now, as the
        // kernel answers within the send unless a queue on the way holds the
        // answer back; with nothing pending, it failed on its own if no error
        // had come back to fail it.
        bool ownAnswered = false;
        if (untold) {
            int pending = 0;
            socklen_t length = sizeof pending;
            if (::getsockopt(m_sock.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) {
                ownAnswered = true;
                m_errors.ownTry();
            }
        }
        // Also after a call that sent all: an error that came back for its
        // last datagram would otherwise fail the first of the next export.
        const UDPSocketErrorQueue::Verdict verdict =
            m_errors.look(m_sock.get(), failed ? &texts[next] : nullptr, error, m_sendLost);
        if (untold && !ownAnswered && verdict.read == 0) {
            m_errors.ownTry();
        }
        if (!failed || got > 0) {
            // Nothing failed, or the one that did is first in the next call,
            // which tells its error.
            continue;
        }
        // Errors for earlier datagrams come one per datagram that left, but
        // forged ones can come without end: the tries are bounded.
        if (verdict.earlier && tries < SEND_TRIES) {
            continue;
        }
        std::string why = transport_io::errorText(error);
        std::string key = std::to_string(error);
        if (verdict.earlier) {
            m_errors.settleOther();
            why = std::to_string(tries) + " tries, each failed by an error for an earlier datagram, the last " + why +
                  " (" + verdict.cause + ")";
            key = "tries";
        } else if (error == EPERM) {
            // Refused by a local firewall; a rule that rejects answers the
            // datagram with an ICMP error too, which must not count it again.
            if (const char* answer = m_errors.settleOwn(texts[next])) {
                why += std::string(" (answered: ") + answer + ")";
            }
        } else {
            m_errors.settleOther();
            if (error == EMSGSIZE) {
                why += " (" + std::to_string(texts[next].size()) + " bytes)";
            }
        }
        // Keyed by cause: a refusing peer must not mute a too-large datagram.
        qnova_lib::reporter().report(reportKey() + " " + key,
                                     "UDP exporter to port " + std::to_string(m_port) + ": datagram not sent: " +
                                         why + "; " + transport_io::countLoss(m_sendLost, 1, "datagrams"));
        ++next;  // this one is lost; the rest still go
        tries = 0;
    }
    return sent;
}

std::optional<std::string> UDPSocket::receive(std::chrono::steady_clock::time_point deadline) {
    if (const std::optional<std::string_view> text = receiveView(deadline)) {
        return std::string(*text);
    }
    return std::nullopt;
}

void UDPSocket::learnSenders() {
    const UDPSocketSenders::Known known = m_senders->sendersTo(m_port);
    m_known = known.senders;
    m_sendersComplete = known.complete;
    if (!m_sendersComplete || m_known.size() != 1) {
        return;
    }
    // A connected datagram socket is only handed datagrams from its peer:
    // the kernel turns every other sender away before the receive buffer,
    // so a flood cannot take a real datagram's place. Datagrams already
    // queued are still judged one by one.
    socklen_t length = 0;
    const sockaddr_storage peer = m_known.front().socketAddress(length);
    if (::connect(m_sock.get(), reinterpret_cast<const sockaddr*>(&peer), length) == 0) {
        m_connected = true;
    } else {
        qnova_lib::reporter().report(reportKey() + " connect",
                                     "UDP listener on port " + std::to_string(m_port) +
                                         ": cannot shut out other senders: " + transport_io::errorText(errno));
    }
}

bool UDPSocket::waitReadable(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = deadline - steady_clock::now();
    const auto wait = std::min<steady_clock::duration>(seconds(1), std::max<steady_clock::duration>(left, {}));
    pollfd readable{m_sock.get(), POLLIN, 0};
    const int got = ::poll(&readable, 1, static_cast<int>(ceil<milliseconds>(wait).count()));
    return got > 0 || (got < 0 && errno == EINTR);
}

std::optional<std::string_view> UDPSocket::receiveView(std::chrono::steady_clock::time_point deadline) {
    if (!m_sendersComplete) {
        learnSenders();
    }
    if (!m_slots) {
        m_slots = std::make_unique<ReceiveSlots>();
    }
    ReceiveSlots& slots = *m_slots;
    for (;;) {
        while (slots.next < slots.filled) {
            std::string_view text;
            if (accept(slots.next++, text)) {
                return text;
            }
        }
        // A stream of skipped datagrams must not hold the caller past its
        // deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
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
        // Takes what is queued without waiting; when nothing is, waits for a
        // datagram up to the 1 s time-out or the caller's deadline, whichever
        // is nearer. A call that found fewer datagrams than it had room for
        // emptied the queue, so the next one waits first: a receiver that
        // keeps up with its sender would otherwise spend a call per wake-up
        // on learning that nothing more is there. MSG_TRUNC: each length is
        // the datagram's real one, so a cut one is seen.
        int got = -1;
        if (slots.drained && !waitReadable(deadline)) {
            errno = ETIMEDOUT;
        } else {
            got = ::recvmmsg(m_sock.get(), slots.headers, ReceiveSlots::COUNT,
                             MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC, nullptr);
        }
        slots.drained = false;
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReadable(deadline)) {
                continue;
            }
            // The time-out, the deadline or a failed receive. A socket idle
            // for a whole time-out gives its buffers back: large datagrams
            // leave their pages resident.
            if (std::chrono::steady_clock::now() < deadline) {
                m_slots.reset();
            }
            return std::nullopt;
        }
        slots.filled = static_cast<std::size_t>(got);
        slots.next = 0;
        slots.drained = slots.filled < ReceiveSlots::COUNT;
    }
}

void UDPSocket::noteKernelDrops(std::uint32_t counter) {
    if (!m_kernelDrops.note(counter)) {
        return;
    }
    // The running total, not the step: a held-back report loses nothing, as
    // the latest one says all.
    qnova_lib::reporter().report(reportKey() + " drops",
                                 "UDP listener on port " + std::to_string(m_port) + ": the kernel dropped " +
                                     std::to_string(m_kernelDrops.total()) +
                                     " datagrams since the listener started (receive buffer full)");
}

void UDPSocket::reportKernelDrops() {
    if (!m_bindSocket) {
        return;
    }
    std::uint32_t memory[SK_MEMINFO_VARS]{};
    socklen_t length = sizeof memory;
    if (::getsockopt(m_sock.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof memory[0]) {
        noteKernelDrops(memory[SK_MEMINFO_DROPS]);
    }
}

bool UDPSocket::accept(std::size_t slot, std::string_view& text) {
    ReceiveSlots& slots = *m_slots;
    msghdr& message = slots.headers[slot].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            noteKernelDrops(drops);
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
    const UDPSocketSenders::Sender sender = UDPSocketSenders::Sender::of(source);
    bool known = std::find(m_known.begin(), m_known.end(), sender) != m_known.end();
    if (!known && !m_sendersComplete) {
        // An exporter built since the last look.
        learnSenders();
        known = std::find(m_known.begin(), m_known.end(), sender) != m_known.end();
    }
    if (!known) {
        ++m_rejected;
        qnova_lib::reporter().report(reportKey() + " source",
                                     "UDP listener on port " + std::to_string(m_port) + ": datagram from " +
                                         senderText(source) +
                                         " dropped: only the agent's own exporters to this port may send here (" +
                                         std::to_string(m_rejected) + " datagrams since the listener started)");
        return false;
    }
    text = upToNul(slots.buffers.get() + slot * MAX_DATAGRAM, length);
    return true;
}
