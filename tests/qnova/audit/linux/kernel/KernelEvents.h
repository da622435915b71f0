#pragma once
// Test helpers around the real probes: start programs, wait for the events they
// cause (through a listener or a service's exporter) with a deadline, and pick
// payloads out of events.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dto/EventDto.h"
#include "transport/IEventExporter.h"
#include "transport/IEventListener.h"

namespace qnova_test {

using Events = std::vector<dto::EventDto>;
using EventsDone = std::function<bool(const Events&)>;

constexpr std::chrono::seconds EVENT_DEADLINE{30};

// Polls `listener` and keeps every event until `done` holds or the deadline passes.
Events pollUntil(IEventListener& listener, const EventsDone& done,
                 std::chrono::seconds deadline = EVENT_DEADLINE);

// Keeps every batch a service exports; tests wait on it.
class CollectingExporter : public IEventExporter {
public:
    void exportData(std::vector<dto::EventDto> batch) override;
    // Every event so far, once `done` holds or the deadline passes.
    Events waitFor(const EventsDone& done, std::chrono::seconds deadline = EVENT_DEADLINE);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Events m_events;
};

// Starts `argv` (argv[0] is the path) with standard output discarded.
pid_t spawn(const std::vector<std::string>& argv);
// Exit status of `pid`, or -1 when it did not exit normally.
int waitExit(pid_t pid);

const ProcessCreationDto::ProcessCreation* processOf(const dto::EventDto& event);
const NetworkConnectionDto::NetworkConnection* connectionOf(const dto::EventDto& event);

// Command name of the calling thread, as the kernel records it.
std::string threadComm();
// Last path component of this program's executable.
std::string executableName();

}  // namespace qnova_test
