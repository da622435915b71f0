/*
 * Consumes the manager's ring buffer. Each getLogs polls once, so the manager's record callback
 * builds events. After a poll that consumed records, it gathers more in short steps. It then
 * collects the whole batch from the manager with getEvents.
 */
#include "qnova/audit/linux/LinuxBpfEventListener.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace qnova_audit {

LinuxBpfEventListener::LinuxBpfEventListener(std::unique_ptr<ILinuxBpfManager> manager, int pollTimeoutMs)
    : m_manager(std::move(manager)), m_pollTimeoutMs(pollTimeoutMs) {
    if (!m_manager) {
        throw std::invalid_argument("LinuxBpfEventListener: no manager");
    }
    m_ringBuffer = m_manager->releaseRingBufferPtr();
    if (!m_ringBuffer) {
        throw std::invalid_argument("LinuxBpfEventListener: the manager holds no ring buffer");
    }
}

namespace {

// A full batch ends a poll on purpose; an interrupted wait consumed nothing.
// Anything else (a closed descriptor included) is a broken consumer, not an
// empty batch.
int checked(int result) {
    // Zero and positive counts pass unchanged, as do -EINTR and BATCH_FULL.
    if (result < 0 && result != -EINTR && result != ILinuxBpfManager::BATCH_FULL) {
        throw std::runtime_error("failed to poll the ring buffer: " +
                                 std::error_code(-result, std::generic_category()).message());
    }
    return result;
}

}  // namespace

std::vector<dto::EventDto> LinuxBpfEventListener::getLogs() {
    // BATCH_FULL is negative, so a poll that already filled the batch skips gathering. Gathering
    // takes at most five 5 ms steps.
    if (checked(ring_buffer__poll(m_ringBuffer.get(), m_pollTimeoutMs)) > 0) {
        for (auto waited = std::chrono::milliseconds{0};
             waited < GATHER_WINDOW && m_manager->batchBytes() < GATHER_BELOW_BYTES; waited += GATHER_STEP) {
            std::this_thread::sleep_for(GATHER_STEP);
            if (checked(ring_buffer__consume(m_ringBuffer.get())) == ILinuxBpfManager::BATCH_FULL) {
                break;
            }
        }
    }
    // getEvents also resets the manager's batch counters, so the next poll's batchBytes starts at
    // zero.
    return m_manager->getEvents();
}

}  // namespace qnova_audit
