#pragma once
// The audit service's listener: waits on the shared ring buffer and hands the
// events its records became to the service loop, one batch per wake-up. Owns
// the manager whose callback makes the events. Built on the start-up thread,
// then used only by the audit service's thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "qnova/audit/linux/ILinuxBpfManager.h"
#include "transport/IEventListener.h"

namespace qnova_audit {

class LinuxBpfEventListener : public IEventListener {
public:
    // After the first records of a batch wake the listener it waits up to
    // this long, then takes what has arrived meanwhile into the same batch.
    // The ring wakes its reader only when the reader has caught up, so under
    // a stream of processes the audit thread, and every service its batch
    // feeds, wakes a few dozen times a second instead of once per record;
    // an event waits at most this much longer.
    static constexpr std::chrono::milliseconds GATHER_WINDOW{25};
    // The wait is taken in steps and ends once the batch holds
    // GATHER_BELOW_BYTES: a pass then costs little beside its records'
    // bytes, and waiting on would only let the ring fill. A storm of long
    // command lines lost records to the whole wait: each process's small
    // fork record woke the reader, which then slept while its 262 KB exec
    // record and the next ones piled up.
    static constexpr std::chrono::milliseconds GATHER_STEP{5};
    static constexpr std::size_t GATHER_BELOW_BYTES = std::size_t{64} << 10;

    // Takes the manager and its ring-buffer consumer (std::invalid_argument
    // when either is missing). `pollTimeoutMs` -1, the agent's pace, waits for
    // records without a time-out; a bound lets a caller stop a service.
    explicit LinuxBpfEventListener(std::unique_ptr<ILinuxBpfManager> manager, int pollTimeoutMs = -1);

    // The events of every record consumed by one poll and by the gathering
    // after it (at most LinuxBpfManager::MAX_BATCH_RECORDS records, and the
    // record that reaches MAX_BATCH_BYTES ends the batch); empty after a
    // time-out or an interrupted wait. std::runtime_error "failed to poll the
    // ring buffer" on any other poll error.
    std::vector<dto::EventDto> getLogs() override;

private:
    std::unique_ptr<ILinuxBpfManager> m_manager;
    // Declared after the manager its callback feeds, so it is freed first.
    RingBufferPtr m_ringBuffer;
    const int m_pollTimeoutMs;
};

}  // namespace qnova_audit
