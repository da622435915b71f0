#pragma once
// One loopback UDP socket of the "socket" transports: a receiving socket bound
// to the port, or a sending socket aimed at it. Both sides resolve the port
// with no host name and take the first loopback address (in the resolver's
// order) for which a socket can be made, so they meet on the same address.
// A sending socket binds an ephemeral port on that loopback address and
// records the pair in the agent's UDPSocketSenders; a receiving socket takes
// datagrams from the pairs recorded for its port only, so a local user cannot
// feed a service events. Datagrams go out and come in many per system call.
// Owned by one listener or exporter and used by its service's thread only.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"
#include "transport/KernelDropCount.h"
#include "transport/UDPSocketErrorQueue.h"
#include "transport/UDPSocketSenders.h"

// Platform hooks: set-up calls enableSockets first; nothing is needed on Linux.
void enableSockets();
void disableSockets();

class UDPSocket {
public:
    // Largest datagram received whole: more than any UDP payload over IPv4
    // or IPv6 loopback, so MSG_TRUNC only flags something impossible.
    static constexpr std::size_t MAX_DATAGRAM = 65536;
    // Largest datagram sent: 65,535 bytes of IPv4 packet less its 20-byte
    // header and the 8-byte UDP header (IPv6 would allow 20 more).
    static constexpr std::size_t MAX_PAYLOAD = 65507;

    // Sends of one datagram that errors for earlier datagrams may fail before
    // it counts as lost. One such error comes back per datagram that left
    // and was refused, and each look at the error queue takes all that are
    // there, so a datagram is failed more than once only when errors keep
    // arriving between the look and the send, or when more are queued than
    // one look reads: forged ones can do both without end.
    static constexpr std::size_t SEND_TRIES = 16;

    // What a queued datagram of `length` bytes costs its receive buffer at
    // most. The kernel charges a datagram's true size: its data in an
    // allocation rounded up to a power of two below a page pair, plus the
    // socket buffer's own head; so up to twice the length and a fixed part.
    static constexpr std::size_t bufferCost(std::size_t length) { return 2 * length + 1024; }

    // `senders` is the agent's table of exporter addresses: a sending socket
    // records itself in it and never takes one of its listener ports; a
    // receiving socket takes datagrams from the senders it records for the
    // port only, and asks for a receive buffer of `receiveBufferBytes`
    // (checked; a smaller grant is reported). Throws std::invalid_argument
    // for a port outside 1..65535 or no table, and std::runtime_error when
    // resolving, creating, binding or setting up the socket fails; nothing
    // stays open then.
    UDPSocket(int port, bool bindSocket, std::shared_ptr<UDPSocketSenders> senders,
              std::size_t receiveBufferBytes = 0);
    UDPSocket(UDPSocket&&) noexcept;
    UDPSocket& operator=(UDPSocket&&) noexcept;
    ~UDPSocket();

    // Sends `text` up to its first NUL byte as one datagram. A datagram that
    // cannot be sent (too large, refused by the peer or a firewall, buffer
    // full) is reported on standard error, rate-limited, under its cause,
    // with the running total of datagrams lost so, and counted once however
    // its loss shows; returns whether it went out. A datagram failed by an
    // error for an earlier datagram is sent again, a few times at most.
    bool send(const std::string& text);
    // Each of `count` texts in order as one datagram, many per system call;
    // returns how many went out.
    std::size_t send(const std::string_view* texts, std::size_t count);

    // One datagram's text up to its first NUL byte; empty when one receive
    // time-out (1 s) passes without a datagram, or at `deadline`. Datagrams
    // that are cut short or come from a sender other than the agent's
    // exporters to this port are counted, reported and skipped. Datagrams
    // the kernel dropped for want of buffer space are reported with the first
    // datagram queued after them.
    std::optional<std::string> receive(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // As receive, without the copy: the view lives until the next call.
    std::optional<std::string_view> receiveView(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Reports datagrams the kernel dropped since the last report even when no
    // datagram has followed them (a receiving socket's running total).
    void reportKernelDrops();

    int port() const { return m_port; }
    // The local address a sending socket sends from.
    const UDPSocketSenders::Sender& source() const { return m_source; }
    // The receive buffer the kernel granted, in bytes: a receiving socket's
    // holds datagrams, a sending socket's the errors that come back.
    std::size_t receiveBufferBytes() const { return m_receiveBufferBytes; }
    // Whether a receiving socket is connected to its one sender, so that the
    // kernel keeps every other datagram out of its buffer.
    bool connectedToSender() const { return m_connected; }

private:
    struct ReceiveSlots;

    void initSocket(std::size_t receiveBufferBytes);
    void bindEphemeralSource(qnova_lib::UniqueFd& fd, const sockaddr* destination, socklen_t length);
    void setReceiveBuffer(std::size_t bytes);
    std::string reportKey() const;
    // Takes in the exporters recorded so far; once every exporter is built,
    // connects to a sole sender.
    void learnSenders();
    // Whether datagram `slot` of the last receive call may be handed out.
    bool accept(std::size_t slot, std::string_view& text);
    void noteKernelDrops(std::uint32_t counter);
    bool waitReadable(std::chrono::steady_clock::time_point deadline);

    bool m_bindSocket;
    int m_port;
    std::shared_ptr<UDPSocketSenders> m_senders;
    qnova_lib::UniqueFd m_sock;
    UDPSocketSenders::Sender m_source;     // sending socket: its own address
    std::size_t m_receiveBufferBytes = 0;  // granted
    std::vector<UDPSocketSenders::Sender> m_known;  // receiving socket: the senders it takes
    bool m_sendersComplete = false;
    bool m_connected = false;
    KernelDropCount m_kernelDrops;     // datagrams the kernel dropped since the socket was made
    std::uint64_t m_rejected = 0;      // datagrams from senders other than the agent's exporters
    std::uint64_t m_sendLost = 0;      // sending socket: datagrams not sent or refused, in all
    UDPSocketErrorQueue m_errors;      // sending socket: what came back for its datagrams
    std::unique_ptr<ReceiveSlots> m_slots;  // made on demand, dropped when idle
};
