#pragma once
// The status service's fixed listener: every call sleeps a second, then, when
// its timer's period has passed, reads the host into a "wifi_status", a
// "memory_status" and a "cpu_status" event. Owned by the service and called
// on its thread only. Reader errors leave getLogs, so the service loop skips
// that collection.

#include <memory>
#include <vector>

#include "qnova/system/ISystemStatus.h"
#include "runtime/ITimer.h"
#include "transport/IEventListener.h"

namespace qnova_system {

class SystemResourcesListener : public IEventListener {
public:
    // `systemStatus` defaults to the readers of this host's /proc.
    explicit SystemResourcesListener(std::unique_ptr<ITimer> timer,
                                     std::unique_ptr<ISystemStatus> systemStatus = nullptr);
    std::vector<dto::EventDto> getLogs() override;

private:
    std::unique_ptr<ITimer> m_timer;
    std::unique_ptr<ISystemStatus> m_systemStatus;
};

}  // namespace qnova_system
