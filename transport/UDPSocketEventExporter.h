#pragma once
// Exporter of type "socket": sends every event as one compact JSON datagram to
// a loopback UDP port, where another service's "socket" listener receives it.
// No metadata stamp. Owned and called by the one thread of its service.

#include <vector>

#include "transport/IEventExporter.h"
#include "transport/UDPSocket.h"

class UDPSocketEventExporter : public IEventExporter {
public:
    // Throws as UDPSocket does.
    explicit UDPSocketEventExporter(int port);

    // Serialises the whole batch first (a failure sends nothing), then one
    // datagram per event in order; a datagram that cannot be sent is
    // reported by the socket and the others still go.
    void exportData(std::vector<dto::EventDto> batch) override;

private:
    UDPSocket m_socket;
};
