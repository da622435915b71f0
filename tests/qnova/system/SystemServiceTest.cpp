/*
 * Runs SystemService end to end, built either from a config section or from hand-made parts, with
 * a file_stream exporter whose output is polled through streamedEvents. statusSection builds a
 * STATUS section with a 0.1 s timer, and Running starts the service thread and always stops and
 * joins it. The tests check that exported batches come from this host in WiFi, memory, CPU order;
 * that sections without a usable exporter are refused; and that a corrupt meminfo loses only the
 * collections that read it.
 */
#include "qnova/system/SystemService.h"

#include <sys/inotify.h>
#include <sys/sysinfo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qnova/lib/utils/UniqueFd.h"
#include "qnova/system/InitSystemService.h"
#include "qnova/system/LinuxStatus.h"
#include "qnova/system/SystemResourcesListener.h"
#include "runtime/TimerUtil.h"
#include "tests/qnova/system/SystemTestSupport.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"
#include "transport/FileStreamEventExporter.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

using system_test::streamedEvents;
using system_test::waitUntil;

namespace {

// The timer_time_seconds value of 0.1 makes the service collect about every 100 ms, so three
// events appear quickly.
config::Config statusSection(std::optional<config::ExporterConfig> exporter) {
    config::Config section;
    section.serviceType = config::Config::ServiceType::STATUS;
    section.exporterConfig = std::move(exporter);
    section.metadata = {"8.11.0", "0.0.0", "host-1", "127.0.0.1", "agent-1"};
    section.addAdditionalConfig("timer_time_seconds", 0.1);
    return section;
}

// Stops the service and joins its thread even when an assertion fails first.
template <typename Service>
struct Running {
    // Held by reference: the service must outlive this guard.
    Service& service;
    explicit Running(Service& s) : service(s) { service.startThread(); }
    // Stop first and then join; joining alone would wait on a loop that never ends.
    ~Running() {
        service.stop();
        service.waitThreadComplete();
    }
};

// 16384000 kB total with 4096000 kB available gives usage 1 − 4096000/16384000 = 0.75 and total
// 16384000/1048576 = 15.625 GiB.
const char* const MEMINFO = "MemTotal: 16384000 kB\nMemAvailable: 4096000 kB\n";

}  // namespace

TEST(SystemServiceTest, BuiltFromItsSectionExportsStatusEventsOfThisHost) {
    qnova_test::TempDir dir;
    const std::string out = dir.file("status.jsonl");
    auto service = qnova_system::InitSystemService(
        statusSection(config::ExporterConfig{"file_stream", config::FileStreamConfig{out}}), SENDERS);
    {
        Running running(*service);
        ASSERT_TRUE(waitUntil([&] { return streamedEvents(out).size() >= 3; }));
    }
    const std::vector<dto::EventDto> events = streamedEvents(out);
    // The thread is joined before this read, so the file holds whole batches of three.
    ASSERT_EQ(events.size() % 3, 0U);
    const std::string labels[] = {dto::WIFISTATUSLABEL, dto::MEMORYSTATUSLABEL, dto::CPUSTATUSLABEL};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].message, labels[i % 3]);
        EXPECT_EQ(events[i].osType, "Linux");
        EXPECT_EQ(events[i].count, 1U);
        EXPECT_EQ(events[i].timestamp.size(), 25U);
    }
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    // events[1] is the memory event of the first batch.
    EXPECT_DOUBLE_EQ(std::get<MemoryStatusDto::MemoryStatus>(events[1].payload).total,
                     static_cast<double>(info.totalram) * info.mem_unit / 1024.0 / 1048576.0);
}

TEST(SystemServiceTest, RefusesASectionWithoutAUsableExporter) {
    struct Case {
        const char* name;
        std::optional<config::ExporterConfig> exporter;
    };
    // Both cases must throw std::invalid_argument: one has no exporter at all, the other names an
    // exporter type nothing builds.
    const Case cases[] = {
        {"no exporter", std::nullopt},
        {"unknown exporter type", config::ExporterConfig{"carrier_pigeon", config::FileStreamConfig{"/tmp/x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(qnova_system::InitSystemService(statusSection(c.exporter), SENDERS), std::invalid_argument);
    }
}

// A reader error costs that collection only: the service reports it, exports
// nothing for it and collects again.
TEST(SystemServiceTest, ReaderErrorSkipsTheCollectionAndTheServiceGoesOn) {
    qnova_test::TempDir dir;
    // A meminfo without MemTotal or MemAvailable, which the memory reader rejects as corrupt.
    const std::string meminfo = dir.write("meminfo", "MemFree: 100 kB\n");
    const std::string out = dir.file("status.jsonl");

    // IN_CLOSE_NOWRITE fires when a reader closes meminfo, so the read below blocks until a
    // collection has tried the bad file.
    qnova_lib::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), meminfo.c_str(), IN_CLOSE_NOWRITE), 0);

    // The WiFi reader points at an absent file, and the CPU reader reads this host.
    auto status = std::make_unique<LinuxStatus>(LinuxWifi(dir.file("wireless")), LinuxCpu(),
                                                LinuxMemory(meminfo));
    qnova_system::SystemService service(
        std::make_unique<qnova_system::SystemResourcesListener>(std::make_unique<TimerUtil>(0.0), std::move(status)),
        std::make_unique<FileStreamEventExporter>(out));

    // Set up before the thread starts, so the reader's error report lands in the capture.
    qnova_test::StderrCapture capture;
    {
        Running running(service);
        // The corrupt file has been read (and so refused) once it is closed.
        alignas(inotify_event) char buffer[sizeof(inotify_event) + 256];
        ASSERT_GT(::read(watch.get(), buffer, sizeof buffer), 0);
        EXPECT_TRUE(streamedEvents(out).empty());

        const std::string fixed = dir.write("meminfo.new", MEMINFO);
        // Written aside and then renamed into place, so the reader never opens a half-written
        // file.
        std::filesystem::rename(fixed, meminfo);
        ASSERT_TRUE(waitUntil([&] { return streamedEvents(out).size() >= 3; }));
    }
    // Released only after Running has joined the thread, so every report is in.
    const std::string reported = capture.release();
    EXPECT_NE(reported.find("Corrupted /proc/meminfo"), std::string::npos) << reported;

    const std::vector<dto::EventDto> events = streamedEvents(out);
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[0].message, dto::WIFISTATUSLABEL);
    // Matches the figures derived from MEMINFO.
    EXPECT_EQ(std::get<MemoryStatusDto::MemoryStatus>(events[1].payload), (MemoryStatusDto::MemoryStatus{0.75, 15.625}));
    EXPECT_EQ(events[2].message, dto::CPUSTATUSLABEL);
}
