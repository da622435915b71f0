#pragma once
// Exporter of type "socket": sends every event as one compact JSON datagram to
// a loopback UDP port, where another service's "socket" listener receives it.
// No metadata stamp. Owned and called by the one thread of its service.

#include <set>
#include <vector>

#include "transport/IEventExporter.h"
#include "transport/UDPSocket.h"

class UDPSocketEventExporter : public IEventExporter {
public:
    // Sends from a privileged port, never one of `reservedSourcePorts` (the
    // ports the configuration names for listeners, which may not be bound
    // yet). Throws as UDPSocket does.
    explicit UDPSocketEventExporter(int port, const std::set<int>& reservedSourcePorts = {});

    // One datagram per event, in order, written and sent 256 events at a
    // time so the receiver starts on the first ones while the rest are being
    // written. An event that cannot be written ends the call with the
    // writer's exception after the stretches already sent. A datagram that
    // cannot be sent is reported by the socket and the others still go.
    void exportData(std::vector<dto::EventDto> batch) override;
    void exportCompact(CompactBatch& batch) override;

    int sourcePort() const { return m_socket.sourcePort(); }

private:
    UDPSocket m_socket;
};
