#pragma once
// Owner of the loaded eBPF probes and of the events their ring-buffer records
// became. Built on the start-up thread; afterwards used only by the audit thread.

#include <cerrno>
#include <cstddef>
#include <memory>
#include <vector>

#include "dto/EventDto.h"

struct ring_buffer;

namespace qnova_audit {

// Frees the ring-buffer consumer; the pinned map itself stays.
struct RingBufferDeleter {
    void operator()(ring_buffer* rb) const noexcept;
};
using RingBufferPtr = std::unique_ptr<ring_buffer, RingBufferDeleter>;

class ILinuxBpfManager {
public:
    // What the record callback returns to end a poll once a batch is full:
    // the record is consumed, and the poll returns this value. epoll_wait
    // never fails with it, so it cannot be mistaken for a poll error.
    static constexpr int BATCH_FULL = -ECANCELED;

    virtual ~ILinuxBpfManager() = default;
    // Hands over the consumer whose record callback feeds this manager; the
    // manager keeps an empty pointer. The consumer must be freed before the manager.
    virtual RingBufferPtr releaseRingBufferPtr() = 0;
    // The events made since the last call, in record order.
    virtual std::vector<dto::EventDto> getEvents() = 0;
    // Bytes of the records behind the events the next getEvents hands over.
    virtual std::size_t batchBytes() const = 0;
};

}  // namespace qnova_audit
