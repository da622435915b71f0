#pragma once
// Listener of type "socket": turns the JSON datagrams arriving on a loopback
// UDP port into events. Owned and called by the one thread of its service.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "transport/IEventListener.h"
#include "transport/UDPSocket.h"
#include "transport/UDPSocketSenders.h"

class UDPSocketEventListener : public IEventListener {
public:
    // A batch ends this long after its first datagram: the sending service
    // hands on what it made of the batch in one burst, so a batch is kept
    // short enough that the burst stays well within the next receive buffer
    // even at the capture's full rate of its largest events.
    static constexpr std::chrono::milliseconds BATCH_TIME{250};
    // ... or once its datagrams have cost this much receive buffer
    // (UDPSocket::bufferCost), whichever comes first. It also bounds the
    // memory a batch holds.
    static constexpr std::size_t BATCH_BUFFER_BYTES = 4 * 1024 * 1024;
    // The receive buffer: a sending service's burst from one batch, which can
    // grow fourfold (provenance adds a path event and the ancestry to each
    // event), twice over, for the burst that arrives while the previous
    // batch is still being processed.
    static constexpr std::size_t RECEIVE_BUFFER_BYTES = 8 * BATCH_BUFFER_BYTES;

    // Binds the port and takes datagrams from the senders `senders` records
    // for it only; throws as UDPSocket does (a port already bound by another
    // listener gives "Failed to bind socket.").
    UDPSocketEventListener(int port, std::shared_ptr<UDPSocketSenders> senders);

    // Every datagram that arrives until one receive waits 1 s in vain, or
    // BATCH_TIME has passed since the first one came, or the batch has used
    // BATCH_BUFFER_BYTES of receive buffer (checked after each datagram, on
    // the monotonic clock), so an idle port gives an empty batch about every
    // second. A datagram that is not an event document is reported and
    // skipped; the rest of the batch stays. Datagrams from any sender but
    // the agent's own exporters to this port are dropped, counted and
    // reported, rate-limited, as are the datagrams the kernel dropped.
    std::vector<dto::EventDto> getLogs() override;

    int port() const { return m_socket.port(); }
    const UDPSocket& socket() const { return m_socket; }

private:
    UDPSocket m_socket;
    // Filled by each call and handed out by its return; it then has room for
    // as many events as the last batch held, so a stream of batches does not
    // grow a fresh vector step by step, and an idle call keeps no room.
    std::vector<dto::EventDto> m_received;
};
