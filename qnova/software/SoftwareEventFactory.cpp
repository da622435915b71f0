/*
 * Fills one event from one package: the header fields are set here, the platform becomes the OS
 * type, and the package's fields are moved into the software payload.
 */
#include "qnova/software/SoftwareEventFactory.h"

#include <chrono>

#include "qnova/lib/utils/CalendarTime.h"

dto::EventDto SoftwareEventFactory::CreateEventFromInstalledSoftware(InstalledSoftware software) {
    dto::EventDto event;
    // to_time_t drops sub-second precision, so every event carries the fixed fraction ".0000".
    event.timestamp = qnova_lib::CalendarTime::formatUtc(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), "%FT%T.0000Z");
    // One package per event.
    event.count = 1;
    event.message = dto::SOFTWAREINSTALLEDLABEL;
    event.osType = std::move(software.platform);
    SoftwareInstalledDto::SoftwareInstalled package;
    package.name = std::move(software.name);
    package.version = std::move(software.version);
    package.publisher = std::move(software.publisher);
    package.installed = std::move(software.installedDate);
    event.payload = std::move(package);
    return event;
}
