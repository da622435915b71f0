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
#include "qnova/audit/linux/AuditService.h"
#include "transport/IEventExporter.h"
#include "transport/IEventListener.h"
#include "tests/qnova/audit/linux/kernel/KernelSandbox.h"

namespace qnova_test {

using Events = std::vector<dto::EventDto>;
using EventsDone = std::function<bool(const Events&)>;
using EventMatch = std::function<bool(const dto::EventDto&)>;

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
    // Every event so far, once one matches or the deadline passes; looks at
    // each event once, however many batches arrive.
    Events waitForEvent(const EventMatch& match, std::chrono::seconds deadline = EVENT_DEADLINE);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Events m_events;
};

// An audit service over newly loaded probes, running on its thread as in the
// agent, whose exporter keeps every event: the ring is drained while a test
// makes the kernel act, so records are not lost to a full ring on a busy host.
class ProbeRecorder {
public:
    ProbeRecorder();
    ~ProbeRecorder();  // stops the service and joins its thread

    Events waitFor(const EventsDone& done, std::chrono::seconds deadline = EVENT_DEADLINE);
    Events waitForEvent(const EventMatch& match, std::chrono::seconds deadline = EVENT_DEADLINE);
    // Every event up to the exec record of a process started now: records of
    // what the test did before (a second report of a socket included) come first.
    Events eventsUpToNow(std::chrono::seconds deadline = EVENT_DEADLINE);

private:
    CollectingExporter* m_sink;
    std::unique_ptr<qnova_audit::AuditService> m_service;
};

// Kernel test whose probes are read by a ProbeRecorder from the start.
class RecordingKernelTest : public KernelTest {
protected:
    void SetUp() override;
    std::unique_ptr<ProbeRecorder> m_recorder;
};

// Starts `argv` (argv[0] is the path) with standard output discarded.
pid_t spawn(const std::vector<std::string>& argv);
// Exit status of `pid`, or -1 when it did not exit normally.
int waitExit(pid_t pid);

const ProcessCreationDto::ProcessCreation* processOf(const dto::EventDto& event);
const NetworkConnectionDto::NetworkConnection* connectionOf(const dto::EventDto& event);

// Command name of the calling thread, as the kernel records it.
std::string threadComm();
// Absolute path of this program's executable, as the kernel resolves it.
std::string executablePath();

}  // namespace qnova_test
