#pragma once
// Listener of type "socket": turns the JSON datagrams arriving on a loopback
// UDP port into events. Owned and called by the one thread of its service.

#include <vector>

#include "transport/IEventListener.h"
#include "transport/UDPSocket.h"

class UDPSocketEventListener : public IEventListener {
public:
    // Binds the port; throws as UDPSocket does (a port already bound by
    // another listener gives "Failed to bind socket.").
    explicit UDPSocketEventListener(int port);

    // Every datagram that arrives until one receive waits 1 s in vain or 3 s
    // have passed since the call began (checked after each datagram, on the
    // monotonic clock), so an idle port gives an empty batch about every
    // second. A datagram that is not an event document is reported and
    // skipped; the rest of the batch stays. Only datagrams from a privileged
    // port on loopback (the agent's own "socket" exporters) are taken; any
    // other is dropped, counted and reported, rate-limited.
    std::vector<dto::EventDto> getLogs() override;

    int port() const { return m_socket.port(); }

private:
    UDPSocket m_socket;
    // Filled by each call and handed out by its return; it then has room for
    // as many events as the last batch held, so a stream of batches does not
    // grow a fresh vector step by step, and an idle call keeps no room.
    std::vector<dto::EventDto> m_received;
};
