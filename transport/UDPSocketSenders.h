#pragma once
// The exact loopback addresses and ports that the agent's own "socket"
// exporters send from, by the port they send to, and the ports that the
// configured "socket" listeners bind. Start-up makes one and hands it to every
// "socket" exporter, which records its address once bound, and to every
// "socket" listener, which takes datagrams from those senders only. A local
// user can send to a listener's port but can never send from an address and
// port an exporter holds, whatever the system's privileged-port range.
// Written on the start-up thread; listeners read it on their own threads.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

class UDPSocketSenders {
public:
    // One sending socket's local address and port.
    struct Sender {
        sa_family_t family = AF_UNSPEC;
        std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first 4 bytes
        std::uint16_t port = 0;

        static Sender of(const sockaddr_storage& address);
        // The address as a socket address; `length` gets its size.
        sockaddr_storage socketAddress(socklen_t& length) const;
        bool operator==(const Sender& other) const {
            return family == other.family && port == other.port && address == other.address;
        }
        bool operator<(const Sender& other) const;
    };

    // What a listener knows of its senders: the senders to its port so far,
    // and whether every exporter has been built (no sender will be added).
    struct Known {
        std::vector<Sender> senders;
        bool complete = false;
    };

    // `listenerPorts`: the ports the configured "socket" listeners bind, some
    // only after the exporters that feed them; no exporter sends from one.
    explicit UDPSocketSenders(std::set<int> listenerPorts = {});

    const std::set<int>& listenerPorts() const { return m_listenerPorts; }

    // An exporter to `port` sends from `source`.
    void record(int port, const sockaddr_storage& source);
    // Every exporter is built: listeners may now shut out everyone else for
    // good (a listener with one sender connects its socket to it).
    void complete();

    Known sendersTo(int port) const;

private:
    const std::set<int> m_listenerPorts;
    mutable std::mutex m_mutex;  // start-up records while listener threads may read
    std::map<int, std::set<Sender>> m_senders;
    bool m_complete = false;
};
