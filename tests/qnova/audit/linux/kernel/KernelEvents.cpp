/*
 * Gathers events by polling a listener directly or through an exporter that a running AuditService
 * feeds, and starts and reaps child processes. It also picks process or connection payloads out of
 * events. CollectingExporter appends each batch under its mutex and wakes waiters, which re-check
 * their predicate against every event kept so far. ProbeRecorder wires one CollectingExporter into
 * a service over newly loaded probes when it is built, and stops that service in its destructor.
 * eventsUpToNow uses the exec record of a marker process as the point to wait for.
 */
#include "tests/qnova/audit/linux/kernel/KernelEvents.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/ChildProcess.h"
#include "qnova/audit/linux/LinuxBpfEventListener.h"
#include "qnova/audit/linux/LinuxBpfManager.h"

extern char** environ;

namespace qnova_test {

// Polls getLogs back to back with no sleep; `done` is checked before each poll, so a predicate
// that already holds on an empty list returns without polling.
Events pollUntil(IEventListener& listener, const EventsDone& done, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    Events events;
    while (!done(events) && std::chrono::steady_clock::now() < end) {
        for (dto::EventDto& event : listener.getLogs()) {
            events.push_back(std::move(event));
        }
    }
    return events;
}

// Events are moved in under the lock, and waiters are notified after it is released.
void CollectingExporter::exportData(std::vector<dto::EventDto> batch) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (dto::EventDto& event : batch) {
            m_events.push_back(std::move(event));
        }
    }
    m_changed.notify_all();
}

Events CollectingExporter::waitFor(const EventsDone& done, std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before the first wait and after every wake-up, so batches exported
    // before the call count; on a time-out whatever has arrived is returned.
    m_changed.wait_for(lock, deadline, [&] { return done(m_events); });
    // The copy is made while the lock is still held.
    return m_events;
}

ProbeRecorder::ProbeRecorder() {
    auto sink = std::make_unique<CollectingExporter>();
    // Raw pointer taken before ownership moves into the service; it stays valid while m_service
    // owns the exporter.
    m_sink = sink.get();
    // A bounded poll lets the service notice stop() without further records.
    m_service = std::make_unique<qnova_audit::AuditService>(
        std::make_unique<qnova_audit::LinuxBpfEventListener>(std::make_unique<qnova_audit::LinuxBpfManager>(), 100),
        std::move(sink));
    m_service->startThread();
}

ProbeRecorder::~ProbeRecorder() {
    m_service->stop();
}

Events ProbeRecorder::waitFor(const EventsDone& done, std::chrono::seconds deadline) {
    return m_sink->waitFor(done, deadline);
}

Events ProbeRecorder::waitForEvent(const EventMatch& match, std::chrono::seconds deadline) {
    return m_sink->waitForEvent(match, deadline);
}

Events ProbeRecorder::eventsUpToNow(std::chrono::seconds deadline) {
    // The extra argument sets this marker apart from other /bin/true runs: the match requires
    // argsCount 2.
    const pid_t marker = spawn({"/bin/true", "qnova-marker"});
    if (waitExit(marker) != 0) {
        throw std::runtime_error("marker process failed");
    }
    return waitForEvent([&](const dto::EventDto& event) {
        const auto* p = processOf(event);
        return p != nullptr && p->pid == static_cast<std::uint32_t>(marker) && p->argsCount == 2;
    }, deadline);
}

void RecordingKernelTest::SetUp() {
    KernelTest::SetUp();
    // The recorder is built only when the base SetUp neither skipped nor failed.
    if (!IsSkipped() && !HasFatalFailure()) {
        m_recorder = std::make_unique<ProbeRecorder>();
    }
}

Events CollectingExporter::waitForEvent(const EventMatch& match, std::chrono::seconds deadline) {
    // `seen` lives across predicate calls, so each wake-up looks only at events appended since the
    // last one; after batches of 3 and then 2 events, the second check reads indices 3 and 4.
    std::size_t seen = 0;
    return waitFor(
        [&](const Events& events) {
            for (; seen < events.size(); ++seen) {
                if (match(events[seen])) return true;
            }
            return false;
        },
        deadline);
}

pid_t spawn(const std::vector<std::string>& argv) { return qnova_test::spawnQuiet(argv); }

int waitExit(pid_t pid) {
    int status = 0;
    // Both a waitpid failure and a child ended by a signal give -1.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

const ProcessCreationDto::ProcessCreation* processOf(const dto::EventDto& event) {
    return std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload);
}

const NetworkConnectionDto::NetworkConnection* connectionOf(const dto::EventDto& event) {
    return std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload);
}

std::string threadComm() {
    // The kernel's command name is at most 16 bytes including its terminator, so 17 zeroed bytes
    // always end in a null.
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

std::string executablePath() {
    // /proc/self/exe links to the running executable, so reading it yields the path the kernel
    // resolved.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace qnova_test
