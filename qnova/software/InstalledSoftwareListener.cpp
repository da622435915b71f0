/*
 * Each getLogs call sleeps, then asks the timer whether its period has passed. Only then does it
 * read the package database and turn each package into an event.
 */
#include "qnova/software/InstalledSoftwareListener.h"

#include <chrono>
#include <thread>

#include "qnova/software/SoftwareEventFactory.h"

namespace qnova_software {

InstalledSoftwareListener::InstalledSoftwareListener(std::unique_ptr<ITimer> timer, std::string statusPath,
                                                     std::vector<std::string> logPaths)
    : m_timer(std::move(timer)), m_statusPath(std::move(statusPath)), m_logPaths(std::move(logPaths)) {}

std::vector<dto::EventDto> InstalledSoftwareListener::getLogs() {
    // The sleep paces the service loop, which never waits by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Before the period is over the reading is skipped entirely, so an empty batch means "not
    // yet", not "no packages".
    if (!m_timer->timeOverLimit()) {
        return {};
    }
    std::vector<dto::EventDto> batch;
    for (InstalledSoftware& software : InstalledSoftwareUtil::getComputerInstalledSoftware(m_statusPath, m_logPaths)) {
        // Each package is moved into the factory; the temporary list is not used again.
        batch.push_back(SoftwareEventFactory::CreateEventFromInstalledSoftware(std::move(software)));
    }
    return batch;
}

}  // namespace qnova_software
