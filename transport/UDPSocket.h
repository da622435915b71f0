#pragma once
// One loopback UDP socket of the "socket" transports: a receiving socket bound
// to the port, or a sending socket aimed at it. Both sides resolve the port
// with no host name and take the first loopback address (in the resolver's
// order) for which a socket can be made, so they meet on the same address.
// Owned by one listener or exporter and used by its service's thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qnova/lib/utils/UniqueFd.h"

// Platform hooks: set-up calls enableSockets first; nothing is needed on Linux.
void enableSockets();
void disableSockets();

class UDPSocket {
public:
    // Largest datagram received whole: more than any UDP payload over IPv4
    // or IPv6 loopback, so MSG_TRUNC only flags something impossible.
    static constexpr std::size_t MAX_DATAGRAM = 65536;

    // Throws std::invalid_argument for a port outside 1..65535 and
    // std::runtime_error when resolving, creating, binding or setting up the
    // socket fails; nothing stays open then.
    UDPSocket(int port, bool bindSocket);
    UDPSocket(UDPSocket&&) noexcept = default;
    UDPSocket& operator=(UDPSocket&&) noexcept = default;

    // Sends `text` up to its first NUL byte as one datagram. A datagram that
    // cannot be sent (too large, refused by the peer, buffer full) is
    // reported on standard error, rate-limited; returns whether it went out.
    bool send(const std::string& text);

    // One datagram's text up to its first NUL byte; empty when one receive
    // time-out (1 s) passes without a datagram, or at `deadline`. Datagrams
    // that are cut short or come from a non-loopback address are reported and
    // skipped. Datagrams the kernel dropped for want of buffer space are
    // reported with the first datagram queued after them.
    std::optional<std::string> receive(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    int port() const { return m_port; }

private:
    void initSocket();
    std::string reportKey() const;

    bool m_bindSocket;
    int m_port;
    qnova_lib::UniqueFd m_sock;
    std::uint32_t m_kernelDrops = 0;  // SO_RXQ_OVFL counter already reported
    std::vector<char> m_buffer;       // receive buffer, kept between calls
};
