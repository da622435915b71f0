#include "qnova/agg/AggregationApp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qnova/lib/utils/JsonReader.h"
#include "tests/qnova/agg/AggEvents.h"
#include "tests/support/ServiceHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketSenders.h"

// The table of the agent's UDP senders that start-up would make, shared by
// the tests here: each uses ports of its own.
static const std::shared_ptr<UDPSocketSenders> SENDERS = std::make_shared<UDPSocketSenders>();

using namespace agg_test;

namespace {

config::Config aggregationSection(int port, const std::string& output) {
    config::Config c;
    c.serviceType = config::Config::ServiceType::AGGREGATION;
    c.listenerConfig = config::ListenerConfig{"socket", config::SocketConfig{port}};
    c.exporterConfig = config::ExporterConfig{"file_stream", config::FileStreamConfig{output}};
    c.metadata = config::Metadata{"8.11.0", "0.0.0", "device", "10.0.0.1", "agent-1"};
    // Far shorter than the listener's idle second: every pass after the first ends a window.
    c.addAdditionalConfig("timer_time_seconds", 0.2);
    return c;
}

std::unique_ptr<qnova_agg::AggregationService> onFreePort(const std::string& output, int& port) {
    return qnova_test::onFreePort<std::unique_ptr<qnova_agg::AggregationService>>(
        [&](int p) { return qnova_agg::initAggregationApp(aggregationSection(p, output), SENDERS); }, port);
}

// The complete lines of the exporter's file, read back as events.
std::vector<dto::EventDto> exported(const std::string& path) {
    std::vector<dto::EventDto> events;
    for (const std::string& line : qnova_test::completeLines(path)) {
        events.push_back(qnova_lib::JsonReader::parse(line).get<dto::EventDto>());
    }
    return events;
}

}  // namespace

// One burst arrives as one batch; the real timer ends its window at a later
// pass, which sends the aggregates without any new input.
TEST(AggregationAppTest, RunningServiceSendsAggregatesWhenItsTimerEndsTheWindow) {
    qnova_test::TempDir dir;
    const std::string output = dir.file("aggregation.jsonl");
    int port = 0;
    auto service = onFreePort(output, port);
    service->startThread();
    qnova_test::StopOnExit<qnova_agg::AggregationService> stopper{*service};

    std::vector<dto::EventDto> burst;
    for (int i = 1; i <= 3; ++i) {
        burst.push_back(processEvent("/bin/ls", "/bin/sh", {"-l"}, "p" + std::to_string(i)));
    }
    for (int i = 1; i <= 5; ++i) {
        burst.push_back(flowEvent("10.0.0.1", 40000 + i, "10.0.0.2", 443, "tcp", "f" + std::to_string(i)));
    }
    for (int i = 1; i <= 2; ++i) {
        burst.push_back(graphOf({"/sbin/init", "/bin/sh"}, "g" + std::to_string(i)));
    }
    dto::EventDto software = baseEvent(dto::SOFTWAREINSTALLEDLABEL, "s1");
    software.payload = SoftwareInstalledDto::SoftwareInstalled{};
    burst.push_back(software);
    UDPSocketEventExporter provenance(port, SENDERS);
    provenance.exportData(burst);

    // Every event is let through or counted in an aggregate: wait until all are accounted for.
    const auto accounted = [](const std::vector<dto::EventDto>& events) {
        std::uint64_t n = 0;
        for (const dto::EventDto& e : events) {
            n += e.count;
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<dto::EventDto> out = exported(output);
    while (accounted(out) < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out = exported(output);
    }

    const auto counted = [](dto::EventDto e, std::uint32_t count) {
        e.count = count;
        return e;
    };
    dto::EventDto flowAggregate = counted(burst[4], 4);
    std::get<NetworkConnectionDto::NetworkConnection>(flowAggregate.payload).sourcePort = -1;
    // Passed: first two process creations, first flow, first path. Aggregates:
    // the third process creation, the second flow (source port masked), the second path.
    std::vector<dto::EventDto> expected = {burst[0], burst[1], burst[3], burst[8],
                                           counted(burst[2], 1), flowAggregate, counted(burst[9], 1)};
    const auto byTimestamp = [](const dto::EventDto& a, const dto::EventDto& b) { return a.timestamp < b.timestamp; };
    std::sort(out.begin(), out.end(), byTimestamp);
    std::sort(expected.begin(), expected.end(), byTimestamp);
    EXPECT_EQ(out, expected);
}

TEST(AggregationAppTest, RefusesASectionWithoutUsableTransportsBeforeBuildingAnything) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"no listener", [](config::Config& c) { c.listenerConfig.reset(); }, "Section \"aggregation\" has no listener"},
        {"unknown listener", [](config::Config& c) { c.listenerConfig->type = "file_stream"; },
         "Section \"aggregation\" names an unknown listener type \"file_stream\""},
        {"no exporter", [](config::Config& c) { c.exporterConfig.reset(); }, "Section \"aggregation\" has no exporter"},
        {"unknown exporter", [](config::Config& c) { c.exporterConfig->type = "stdout"; },
         "Section \"aggregation\" names an unknown exporter type \"stdout\""},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".jsonl");
        config::Config section = aggregationSection(1, output);
        c.spoil(section);
        try {
            qnova_agg::initAggregationApp(section, SENDERS);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}
