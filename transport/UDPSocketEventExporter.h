#pragma once
// Exporter of type "socket": sends every event as one compact JSON datagram to
// a loopback UDP port, where another service's "socket" listener receives it.
// No metadata stamp. Owned and called by the one thread of its service.

#include <cstdint>
#include <memory>
#include <vector>

#include "transport/IEventExporter.h"
#include "transport/UDPSocket.h"
#include "transport/UDPSocketSenders.h"

class UDPSocketEventExporter : public IEventExporter {
public:
    // Sends from an ephemeral loopback port that is none of the listener
    // ports `senders` names, and records that address in `senders` for the
    // listener. Throws as UDPSocket does.
    UDPSocketEventExporter(int port, std::shared_ptr<UDPSocketSenders> senders);

    // One datagram per event, in order, written and sent 256 events at a
    // time so the receiver starts on the first ones while the rest are being
    // written. An event whose document is larger than a datagram is sent
    // with its longest texts cut (EventWriter::compactWithin); cuts are
    // counted and reported. An event that cannot be written ends the call
    // with the writer's exception after the stretches already sent. A
    // datagram that cannot be sent is reported by the socket and the others
    // still go.
    void exportData(std::vector<dto::EventDto> batch) override;
    void exportCompact(CompactBatch& batch) override;

    const UDPSocket& socket() const { return m_socket; }

private:
    UDPSocket m_socket;
    std::uint64_t m_cut = 0;       // events sent cut since the exporter was made
    std::uint64_t m_tooLarge = 0;  // events that did not fit even cut
};
