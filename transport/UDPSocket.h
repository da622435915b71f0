#pragma once
// One loopback UDP socket of the "socket" transports: a receiving socket bound
// to the port, or a sending socket aimed at it. Both sides resolve the port
// with no host name and take the first loopback address (in the resolver's
// order) for which a socket can be made, so they meet on the same address.
// A sending socket sends from a privileged port (see PrivilegedPort.h) and a
// receiving one accepts only such senders on loopback, so a local user cannot
// feed a service events. Datagrams go out and come in many per system call.
// Owned by one listener or exporter and used by its service's thread only.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    // socket fails; nothing stays open then. A sending socket never takes a
    // port of `reservedSourcePorts` (the configured listeners' ports) as its
    // source port.
    UDPSocket(int port, bool bindSocket, const std::set<int>& reservedSourcePorts = {});
    UDPSocket(UDPSocket&&) noexcept;
    UDPSocket& operator=(UDPSocket&&) noexcept;
    ~UDPSocket();

    // Sends `text` up to its first NUL byte as one datagram. A datagram that
    // cannot be sent (too large, refused by the peer, buffer full) is
    // reported on standard error, rate-limited; returns whether it went out.
    bool send(const std::string& text);
    // The same for each of `count` texts in order, many datagrams per system
    // call; returns how many went out.
    std::size_t send(const std::string* texts, std::size_t count);

    // One datagram's text up to its first NUL byte; empty when one receive
    // time-out (1 s) passes without a datagram, or at `deadline`. Datagrams
    // that are cut short, come from a non-loopback address or from an
    // unprivileged source port are counted, reported and skipped. Datagrams
    // the kernel dropped for want of buffer space are reported with the first
    // datagram queued after them.
    std::optional<std::string> receive(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // As receive, without the copy: the view lives until the next call.
    std::optional<std::string_view> receiveView(
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    int port() const { return m_port; }
    // The privileged port a sending socket sends from; 0 for a receiving one.
    int sourcePort() const { return m_sourcePort; }

private:
    struct ReceiveSlots;

    void initSocket(const std::set<int>& reservedSourcePorts);
    std::string reportKey() const;
    // Whether datagram `slot` of the last receive call may be handed out.
    bool accept(std::size_t slot, std::string_view& text);
    std::size_t sendViews(const std::string_view* texts, std::size_t count);

    bool m_bindSocket;
    int m_port;
    int m_sourcePort = 0;
    int m_unprivilegedPortStart = 0;  // receiving socket: senders must use a port below it
    qnova_lib::UniqueFd m_sock;
    std::uint32_t m_kernelDrops = 0;  // SO_RXQ_OVFL counter already reported
    std::uint64_t m_rejected = 0;     // datagrams from senders other than the agent's exporters
    std::unique_ptr<ReceiveSlots> m_slots;  // made on demand, dropped when idle
};
