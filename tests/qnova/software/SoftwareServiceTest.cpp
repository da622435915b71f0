/*
 * Tests the software service end to end. It is built either from a configuration section or
 * directly from a listener and an exporter, runs on its own thread, and writes each batch as a
 * JSON array to a file_overwrite output. Helpers poll that file, stop and join the thread through
 * a scope guard, send standard error to a file and pin the time zone to UTC. The tests cover the
 * exported batch, refusal of sections without a usable exporter, and recovery once a missing
 * status file appears.
 */
#include "qnova/software/SoftwareService.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qnova/lib/utils/JsonReader.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "qnova/software/InitSoftwareService.h"
#include "qnova/software/InstalledSoftwareListener.h"
#include "runtime/TimerUtil.h"
#include "tests/support/TempDir.h"
#include "transport/FileEventExporter.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

namespace {

// A software section with a 0.1-second timer; the exporter is optional so the refusal test can
// pass none at all.
config::Config softwareSection(std::optional<config::ExporterConfig> exporter) {
    config::Config section;
    section.serviceType = config::Config::ServiceType::SOFTWARE;
    section.exporterConfig = std::move(exporter);
    section.metadata = {"8.11.0", "0.0.0", "host-1", "127.0.0.1", "agent-1"};
    section.addAdditionalConfig("timer_time_seconds", 0.1);
    return section;
}

// The batch of the latest pass in a "file_overwrite" file (none before the first).
std::optional<std::vector<dto::EventDto>> latestBatch(const std::string& path) {
    // A file not yet written means no pass has exported; once present, the whole file parses as
    // one JSON array of events.
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return qnova_lib::JsonReader::parse(in).get<std::vector<dto::EventDto>>();
}

// Polls every 20 ms for up to 60 seconds and returns false on timeout, so the caller's ASSERT
// reports a hang instead of blocking forever.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Stops the service and joins its thread even when an assertion fails first.
struct Running {
    qnova_software::SoftwareService& service;
    // Starting in the constructor and stopping in the destructor ties the thread to the scope, so
    // output is read only after the thread has joined, even when an ASSERT returns early.
    explicit Running(qnova_software::SoftwareService& s) : service(s) { service.startThread(); }
    ~Running() {
        service.stop();
        service.waitThreadComplete();
    }
};

// Sends this process's standard error to a file while alive, so a test can
// watch what a service thread reports.
class StderrToFile {
public:
    // Saves a duplicate of the current stderr, then points descriptor 2 at the truncated file; the
    // destructor puts the saved descriptor back on 2.
    explicit StderrToFile(const std::string& path)
        : m_saved(::dup(STDERR_FILENO)), m_file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        ::dup2(m_file.get(), STDERR_FILENO);
    }
    ~StderrToFile() { ::dup2(m_saved.get(), STDERR_FILENO); }

private:
    qnova_lib::UniqueFd m_saved;
    qnova_lib::UniqueFd m_file;
};

// Sets the process's time zone to UTC while alive (before any service thread starts).
class UtcZone {
public:
    // Remembers the previous TZ, or that it was unset, so the destructor restores it exactly;
    // tzset makes the C library take up the new value.
    UtcZone() {
        const char* zone = std::getenv("TZ");
        m_saved = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    ~UtcZone() {
        if (m_saved) {
            ::setenv("TZ", m_saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> m_saved;
};

}  // namespace

TEST(SoftwareServiceTest, BuiltFromItsSectionExportsTheLoggedInstalls) {
    // The logs' times are local: read here as UTC, they are written unchanged.
    const UtcZone utc;
    qnova_test::TempDir dir;
    const std::string status = dir.write(
        "status",
        "Package: nano\nVersion: 7.2-1\nMaintainer: Nano Team <nano@example.org>\n\n"
        "Package: bash\nVersion: 5.2.15-2\nMaintainer: Bash Team <bash@example.org>\n\n"
        "Package: vim\nMaintainer: Vim Team <vim@example.org>\nVersion: 2:9.0-2\n");
    // The "startup" and "status installed" lines are not install records and must produce no
    // events; only the two "install" lines do.
    const std::vector<std::string> logs{
        dir.write("dpkg.log", "2024-03-07 10:00:00 startup packages configure\n"
                              "2024-03-07 10:00:01 install vim:amd64 <none> 2:9.0-2\n"),
        dir.write("dpkg.log.1", "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1\n"
                                "2024-03-05 14:22:32 status installed nano:amd64 7.2-1\n")};
    const std::string out = dir.file("software.json");
    // Status and log paths are passed in here; the refusal test calls the same function with the
    // section and senders only.
    auto service = qnova_software::initSoftwareService(
        softwareSection(config::ExporterConfig{"file_overwrite", config::FileOverwriteConfig{out}}), SENDERS, status,
        logs);
    {
        Running running(*service);
        // The first written file marks the first finished pass; leaving the block then stops and
        // joins the thread before the batch is read.
        ASSERT_TRUE(waitUntil([&] { return latestBatch(out).has_value(); }));
    }
    // Under UTC the log times reappear unchanged apart from the ISO form; the order follows the
    // log list, newest file first.
    const std::vector<SoftwareInstalledDto::SoftwareInstalled> expected{
        {"vim", "2:9.0-2", "Vim Team <vim@example.org>", "2024-03-07T10:00:01.0000Z"},
        {"nano", "7.2-1", "Nano Team <nano@example.org>", "2024-03-05T14:22:31.0000Z"},
    };
    const std::vector<dto::EventDto> batch = *latestBatch(out);
    ASSERT_EQ(batch.size(), expected.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(batch[i].message, dto::SOFTWAREINSTALLEDLABEL);
        EXPECT_EQ(std::get<SoftwareInstalledDto::SoftwareInstalled>(batch[i].payload), expected[i]);
    }
}

TEST(SoftwareServiceTest, RefusesASectionWithoutAUsableExporter) {
    struct Case {
        const char* name;
        std::optional<config::ExporterConfig> exporter;
    };
    const Case cases[] = {
        {"no exporter", std::nullopt},
        {"unknown exporter type", config::ExporterConfig{"carrier_pigeon", config::FileOverwriteConfig{"/tmp/x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must throw invalid_argument while building the service, before any thread
        // exists.
        EXPECT_THROW(qnova_software::initSoftwareService(softwareSection(c.exporter), SENDERS), std::invalid_argument);
    }
}

// A missing status file costs those collections only: the service reports it
// and exports once the file is there.
TEST(SoftwareServiceTest, ReaderErrorSkipsTheCollectionAndTheServiceGoesOn) {
    qnova_test::TempDir dir;
    const std::string status = dir.file("status");
    const std::string out = dir.file("software.json");
    const std::string errors = dir.file("stderr.txt");
    // Built directly rather than from a section, with a zero-period timer so every pass collects.
    qnova_software::SoftwareService service(
        std::make_unique<qnova_software::InstalledSoftwareListener>(
            std::make_unique<TimerUtil>(0.0), status,
            std::vector<std::string>{dir.write("dpkg.log", "2024-03-05 14:22:31 install nano:amd64 <none> 7.2-1\n")}),
        std::make_unique<FileEventExporter>(out));
    {
        // Declared before running, so it is destroyed last: stderr is restored only after the
        // thread has joined, and every report stays in the file.
        StderrToFile capture(errors);
        Running running(service);
        // The reported error proves a pass ran and failed; the output must still be absent, since
        // a failed collection exports nothing.
        ASSERT_TRUE(waitUntil([&] {
            return qnova_test::readFile(errors).find("Failed to open packages file.") != std::string::npos;
        }));
        EXPECT_FALSE(latestBatch(out).has_value());

        const std::string fresh =
            dir.write("status.new", "Package: nano\nVersion: 7.2-1\nMaintainer: Nano Team <nano@example.org>\n");
        // rename replaces the path in one step, so the listener never opens a half-written status
        // file.
        std::filesystem::rename(fresh, status);
        ASSERT_TRUE(waitUntil([&] { return latestBatch(out).has_value(); }));
    }
    const std::vector<dto::EventDto> batch = *latestBatch(out);
    ASSERT_EQ(batch.size(), 1U);
    EXPECT_EQ(std::get<SoftwareInstalledDto::SoftwareInstalled>(batch[0].payload).name, "nano");
}
