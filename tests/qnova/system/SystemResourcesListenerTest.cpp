/*
 * Tests the status events that SystemResourcesFactory builds and the listener that collects them
 * on a timer. The first test builds WiFi, CPU and memory events between two UTC readings, then
 * checks each event's payload, label, count and timestamp. The second test moves a hand-driven
 * clock past the timer period: no reader is touched until then, and after it the expected read
 * error appears. The third test reads this host's real status and compares the memory and core
 * figures against sysinfo and LinuxCpu.
 */
#include "qnova/system/SystemResourcesListener.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/system/LinuxStatus.h"
#include "qnova/system/SystemResourcesFactory.h"
#include "runtime/TimerUtil.h"
#include "tests/qnova/system/SystemTestSupport.h"
#include "tests/support/TempDir.h"

using qnova_system::SystemResourcesListener;

namespace {

// Whole seconds in the fixed-width form the events use, with four literal zero digits after the
// dot, so two stamps compare correctly as plain strings.
std::string utcNow() {
    return qnova_lib::CalendarTime::formatUtc(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                                              "%FT%T.0000Z");
}

}  // namespace

TEST(SystemResourcesFactoryTest, EventsCarryLabelPayloadAndCurrentUtcTime) {
    // Seconds are truncated, so an event made in the same second as this reading compares equal to
    // it rather than after it.
    const std::string before = utcNow();
    const dto::EventDto connected =
        SystemResourcesFactory::createWifiEvent({true, -52.0, "office", "00:1a:2b:3c:4d:5e"});
    // Only the connected flag survives a disconnected reading: the checks below expect a NaN
    // signal and an empty ssid and bssid, whatever was passed in.
    const dto::EventDto disconnected = SystemResourcesFactory::createWifiEvent({false, -58.0, "lab", "00:00:00:00:00:01"});
    const dto::EventDto cpu = SystemResourcesFactory::createCpuEvent({0.25, 8});
    const dto::EventDto memory = SystemResourcesFactory::createMemoryEvent({0.75, 15.625});
    const std::string after = utcNow();

    // The DTO's field order is signal, connected, ssid, bssid, which differs from the factory's
    // input order.
    EXPECT_EQ(std::get<WifiStatusDto::WifiStatus>(connected.payload),
              (WifiStatusDto::WifiStatus{-52.0, true, "office", "00:1a:2b:3c:4d:5e"}));
    const auto& off = std::get<WifiStatusDto::WifiStatus>(disconnected.payload);
    EXPECT_FALSE(off.isConnected);
    EXPECT_TRUE(std::isnan(off.signalStrength));
    EXPECT_EQ(off.ssid, "");
    EXPECT_EQ(off.bssid, "");
    EXPECT_EQ(std::get<CpuStatusDto::CpuStatus>(cpu.payload), (CpuStatusDto::CpuStatus{0.25, 8}));
    EXPECT_EQ(std::get<MemoryStatusDto::MemoryStatus>(memory.payload), (MemoryStatusDto::MemoryStatus{0.75, 15.625}));

    struct Case {
        const dto::EventDto* event;
        const std::string& label;
    };
    const Case cases[] = {{&connected, dto::WIFISTATUSLABEL},
                          {&disconnected, dto::WIFISTATUSLABEL},
                          {&cpu, dto::CPUSTATUSLABEL},
                          {&memory, dto::MEMORYSTATUSLABEL}};
    for (const Case& c : cases) {
        // Names the label in any failure message, since the four cases share one loop.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.event->message, c.label);
        EXPECT_EQ(c.event->count, 1U);
        // Same fixed-width format: text order is time order.
        EXPECT_GE(c.event->timestamp, before);
        EXPECT_LE(c.event->timestamp, after);
        // The factory leaves osType and analysis empty; the listener's batches carry "Linux"
        // instead, as the last test checks.
        EXPECT_EQ(c.event->osType, "");
        EXPECT_EQ(c.event->analysis, "");
    }
    // A NaN signal strength is written as JSON null by the compact writer.
    EXPECT_NE(dto::EventWriter::compact(disconnected).find(R"("signal_strength":null)"), std::string::npos);
}

TEST(SystemResourcesListenerTest, ReadsNothingUntilTheTimerPeriodHasPassed) {
    // Readers pointed at files that do not exist: reading at all would throw.
    qnova_test::TempDir dir;
    auto status = std::make_unique<LinuxStatus>(LinuxWifi(dir.file("wireless")),
                                                LinuxCpu(dir.file("stat"), dir.file("cpuinfo")),
                                                LinuxMemory(dir.file("meminfo")));
    // Starts at the clock's epoch; the lambda captures now by reference, so each += below moves
    // the timer's clock.
    TimerUtil::Clock::time_point now{};
    SystemResourcesListener listener(std::make_unique<TimerUtil>(5.0, [&] { return now; }), std::move(status));

    EXPECT_TRUE(listener.getLogs().empty());
    // Exactly 5 s is not more than the 5 s period, so the timer still answers false.
    now += std::chrono::seconds(5);  // not strictly more than the period
    EXPECT_TRUE(listener.getLogs().empty());
    now += std::chrono::seconds(1);
    // At 6 s the period is exceeded and the listener reads; the memory reader's open failure is
    // the error the test expects.
    EXPECT_EQ(system_test::errorOf([&] { listener.getLogs(); }), "Failed to open /proc/meminfo");
}

TEST(SystemResourcesListenerTest, CollectsWifiMemoryAndCpuOfThisHost) {
    // A zero period with the real clock, and the listener's own default readers of this host.
    SystemResourcesListener listener(std::make_unique<TimerUtil>(0.0));
    const std::vector<dto::EventDto> batch = listener.getLogs();
    // One event per resource, in the order WiFi, memory, CPU.
    ASSERT_EQ(batch.size(), 3U);

    const std::string labels[] = {dto::WIFISTATUSLABEL, dto::MEMORYSTATUSLABEL, dto::CPUSTATUSLABEL};
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.0000Z)");
    for (std::size_t i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(batch[i].message, labels[i]);
        EXPECT_EQ(batch[i].count, 1U);
        EXPECT_EQ(batch[i].osType, "Linux");
        // 10 characters of date, the T, 8 of time and ".0000Z" make 25.
        EXPECT_EQ(batch[i].timestamp.size(), 25U);
        EXPECT_TRUE(std::regex_match(batch[i].timestamp, stamp)) << batch[i].timestamp;
    }

    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const auto& memory = std::get<MemoryStatusDto::MemoryStatus>(batch[1].payload);
    // totalram times mem_unit gives bytes; dividing by 1024 and then by 1048576 gives GiB, so 16
    // GiB of RAM yields 16.0.
    EXPECT_DOUBLE_EQ(memory.total, static_cast<double>(info.totalram) * info.mem_unit / 1024.0 / 1048576.0);
    EXPECT_GT(memory.usage, 0.0);
    EXPECT_LT(memory.usage, 1.0);
    const auto& cpu = std::get<CpuStatusDto::CpuStatus>(batch[2].payload);
    EXPECT_EQ(cpu.cores, static_cast<std::int32_t>(LinuxCpu().getCpuPhysicalCores()));
    EXPECT_GE(cpu.usage, 0.0);
    EXPECT_LE(cpu.usage, 1.0);
    // Only the payload type is checked for WiFi, as the host may have no wireless interface.
    EXPECT_TRUE(std::holds_alternative<WifiStatusDto::WifiStatus>(batch[0].payload));
}
