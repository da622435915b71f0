#include "qnova/prov/ProvenanceApp.h"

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
#include "tests/qnova/prov/ProvEvents.h"
#include "tests/support/ServiceHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "transport/UDPSocketEventExporter.h"

using namespace prov_test;

namespace {

config::Config provenanceSection(int port, const std::string& output) {
    config::Config c;
    c.serviceType = config::Config::ServiceType::PROVENANCE;
    c.listenerConfig = config::ListenerConfig{"socket", config::SocketConfig{port}};
    c.exporterConfig = config::ExporterConfig{"file_stream", config::FileStreamConfig{output}};
    c.metadata = config::Metadata{"8.11.0", "0.0.0", "device", "10.0.0.1", "agent-1"};
    return c;
}

std::unique_ptr<qnova_prov::ProvenanceService> onFreePort(const std::string& output, int& port) {
    return qnova_test::onFreePort<std::unique_ptr<qnova_prov::ProvenanceService>>(
        [&](int p) { return qnova_prov::initProvenanceApp(provenanceSection(p, output)); }, port);
}

// The exporter's events once there are `count` of them, or what is there at the deadline.
std::vector<dto::EventDto> waitForEvents(const std::string& path, std::size_t count) {
    std::vector<dto::EventDto> events;
    for (const std::string& line : qnova_test::waitForLines(path, count)) {
        events.push_back(qnova_lib::JsonReader::parse(line).get<dto::EventDto>());
    }
    return events;
}

}  // namespace

// Events from the audit service arrive as datagrams; the running service's
// chains and paths come back out of its file exporter.
TEST(ProvenanceAppTest, RunningServiceAttachesAncestryToEventsFromUdp) {
    QNOVA_REQUIRE_ROOT();  // the exporter binds a privileged source port
    qnova_test::TempDir dir;
    const std::string output = dir.file("provenance.jsonl");
    int port = 0;
    auto service = onFreePort(output, port);
    service->startThread();
    qnova_test::StopOnExit<qnova_prov::ProvenanceService> stopper{*service};

    dto::EventDto software = header(dto::SOFTWAREINSTALLEDLABEL);
    software.payload = SoftwareInstalledDto::SoftwareInstalled{};
    UDPSocketEventExporter audit(port);
    audit.exportData({created(800, 1, "/usr/sbin/sshd", "/sbin/init"), software,
                      created(900, 800, "/usr/bin/bash", "/usr/sbin/sshd"),
                      created(900, 900, "/usr/bin/bash", "/usr/bin/bash"), connection(900), connection(-1)});
    const std::vector<dto::EventDto> out = waitForEvents(output, 10);

    ASSERT_EQ(out.size(), 10u);
    const Chain bash = {{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}};
    EXPECT_EQ(chainOf(out[0]), (Chain{{1, "/sbin/init"}}));
    EXPECT_EQ(chainOf(out[2]), bash);
    EXPECT_EQ(chainOf(out[4]), bash);  // the thread kept its process's node
    EXPECT_EQ(pathOf(out[5]), (std::vector<std::string>{"Process:/sbin/init", "Process:/usr/sbin/sshd",
                                                         "Process:/usr/bin/bash"}));
    EXPECT_EQ(chainOf(out[6]), (Chain{{1, "/sbin/init"}, {800, "/usr/sbin/sshd"}, {900, "/usr/bin/bash"}}));
    EXPECT_EQ(pathOf(out[7]), (std::vector<std::string>{"Process:/sbin/init", "Process:/usr/sbin/sshd",
                                                         "Process:/usr/bin/bash", "Traffic:40000"}));
    EXPECT_EQ(chainOf(out[8]), Chain{});
    EXPECT_EQ(pathOf(out[9]), (std::vector<std::string>{"Traffic:40000"}));
    for (const dto::EventDto& e : out) {
        EXPECT_TRUE(e.qnovaId.empty());  // a file stream does not stamp metadata
    }
}

TEST(ProvenanceAppTest, RefusesASectionWithoutUsableTransportsBeforeBuildingAnything) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"no listener", [](config::Config& c) { c.listenerConfig.reset(); }, "Section \"provenance\" has no listener"},
        {"unknown listener", [](config::Config& c) { c.listenerConfig->type = "kafka"; },
         "Section \"provenance\" names an unknown listener type \"kafka\""},
        {"no exporter", [](config::Config& c) { c.exporterConfig.reset(); }, "Section \"provenance\" has no exporter"},
        {"unknown exporter", [](config::Config& c) { c.exporterConfig->type = "syslog"; },
         "Section \"provenance\" names an unknown exporter type \"syslog\""},
    };
    qnova_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".jsonl");
        config::Config section = provenanceSection(1, output);
        c.spoil(section);
        try {
            qnova_prov::initProvenanceApp(section);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}
