#include "qnova/system/SystemResourcesListener.h"

#include <chrono>
#include <thread>

#include "qnova/system/LinuxStatus.h"
#include "qnova/system/SystemResourcesFactory.h"

namespace qnova_system {

namespace {

dto::EventDto onLinux(dto::EventDto event) {
    event.osType = "Linux";
    return event;
}

}  // namespace

SystemResourcesListener::SystemResourcesListener(std::unique_ptr<ITimer> timer,
                                                 std::unique_ptr<ISystemStatus> systemStatus)
    : m_timer(std::move(timer)),
      m_systemStatus(systemStatus ? std::move(systemStatus) : std::make_unique<LinuxStatus>()) {}

std::vector<dto::EventDto> SystemResourcesListener::getLogs() {
    // The sleep paces the service loop, which never waits by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (!m_timer->timeOverLimit()) {
        return {};
    }
    // Each event is stamped when made, so the CPU event comes after its sampling.
    std::vector<dto::EventDto> batch;
    batch.push_back(onLinux(SystemResourcesFactory::createWifiEvent(m_systemStatus->getWifiStatus())));
    batch.push_back(onLinux(SystemResourcesFactory::createMemoryEvent(m_systemStatus->getMemoryStatus())));
    batch.push_back(onLinux(SystemResourcesFactory::createCpuEvent(m_systemStatus->getCpuStatus())));
    return batch;
}

}  // namespace qnova_system
