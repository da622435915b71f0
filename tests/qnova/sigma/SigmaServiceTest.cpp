/*
 * Tests SigmaService::process on its own: the service gets its rules from a FixedRuleset or from
 * an empty folder, is built with null transports and is never started. Each call turns a batch of
 * events into alert events. expectedAlert spells out the alert shape: the event's header fields
 * and payload are copied, analysis is "Alerts", and the Alert payload comes from the rule's
 * descriptive keys with the event's timestamp and the level mapped to a severity. Further tests
 * cover events that raise nothing, the level-to-severity table, rules without descriptive keys,
 * and a rule that fails when it is tested.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "qnova/sigma/SigmaEventFactory.h"
#include "qnova/sigma/SigmaRuleset.h"
#include "qnova/sigma/SigmaService.h"
#include "tests/qnova/sigma/SigmaTestEvents.h"
#include "tests/support/TempDir.h"

namespace {

using qnova_sigma::Sigma;
using qnova_sigma::SigmaEventFactory;
using qnova_sigma::SigmaService;
using namespace qnova_sigma_test;

class FixedRuleset : public qnova_sigma::ISigmaRuleset {
public:
    // Hands back a copy of the same rules on every call.
    explicit FixedRuleset(std::vector<Sigma> rules) : m_rules(std::move(rules)) {}
    std::vector<Sigma> getSigmaRules() override { return m_rules; }

private:
    std::vector<Sigma> m_rules;
};

// process() is driven directly: the service is never started, so it needs no transports.
SigmaService serviceWith(std::vector<Sigma> rules) {
    return SigmaService(nullptr, nullptr, std::make_unique<FixedRuleset>(std::move(rules)));
}

// Title and author are derived from the id so that expectedAlert can rebuild them from the id
// alone.
Sigma namedRule(const std::string& id, const std::string& category, const std::string& detection,
                const std::string& level = "high") {
    return Sigma(YAML::Load(ruleText(category, detection,
                                     "title: Title " + id + "\nid: " + id + "\nauthor: Author " + id +
                                         "\nlevel: " + level + "\n")));
}

// The alert expected for `event` and a rule made by namedRule.
dto::EventDto expectedAlert(const dto::EventDto& event, const std::string& id, const std::string& category,
                            const std::string& level) {
    // qnovaId is left at its default; the alert is expected to carry none.
    dto::EventDto alert;
    alert.timestamp = event.timestamp;
    alert.count = event.count;
    alert.message = event.message;
    alert.analysis = "Alerts";
    alert.tag = event.tag;
    alert.ecsVersion = event.ecsVersion;
    alert.hostname = event.hostname;
    alert.osType = event.osType;
    alert.osVersion = event.osVersion;
    alert.ip = event.ip;
    alert.payload = event.payload;
    alert.analysisPayload =
        AlertDto::Alert{"Author " + id, category, id, "Title " + id, event.timestamp, level};
    return alert;
}

TEST(SigmaServiceTest, AlertsFollowEventOrderThenRuleOrder) {
    dto::EventDto process = processEvent("/usr/bin/curl", "/usr/sbin/cron", {"curl", "-k", "https://x"});
    process.ecsVersion = "8.11.1";
    dto::EventDto cpu;
    cpu.message = dto::CPUSTATUSLABEL;
    cpu.payload = CpuStatusDto::CpuStatus{};
    // Carries a provenance chain; the alert carries the alert only.
    dto::EventDto network = networkEvent(4444, 40000, {{1, "/sbin/init"}, {42, "/usr/bin/nc"}});
    network.timestamp = "2024-05-01T10:11:13Z";
    network.count = 7;

    // The process event matches A and C but not D, the CPU event matches no rule, and the network
    // event matches B through the image at the end of its chain.
    SigmaService service = serviceWith({
        namedRule("A", "process_creation", "    selection:\n        Image|endswith: '/curl'\n", "low"),
        namedRule("B", "network_connection", "    selection:\n        Image|endswith: '/nc'\n", "critical"),
        namedRule("C", "process_creation", "    selection:\n        CommandLine|contains: '-k'\n", "informational"),
        namedRule("D", "process_creation", "    selection:\n        Image|endswith: '/wget'\n"),
    });
    const std::vector<dto::EventDto> alerts = service.process({process, cpu, network});
    // Alerts come grouped by event in input order, then by rule order. low maps to Warning,
    // informational to Notice and critical to Critical.
    const std::vector<dto::EventDto> expected = {
        expectedAlert(process, "A", "process_creation", "Warning"),
        expectedAlert(process, "C", "process_creation", "Notice"),
        expectedAlert(network, "B", "network_connection", "Critical"),
    };
    EXPECT_EQ(expected, alerts);
    for (const dto::EventDto& alert : alerts) {
        EXPECT_EQ("", alert.qnovaId);
    }
}

TEST(SigmaServiceTest, EventsOfOtherKindsAndUnmatchedEventsYieldNothing) {
    // Two rules have no selection blocks and one belongs to another category; none of them raises
    // an alert for the events below.
    SigmaService service = serviceWith({
        namedRule("any-process", "process_creation", "    condition: selection\n"),
        namedRule("any-network", "network_connection", "    condition: selection\n"),
        namedRule("other", "file_event", "    selection:\n        TargetFilename: x\n"),
    });
    std::vector<dto::EventDto> others;
    const auto add = [&](const std::string& message, dto::Payload payload) {
        dto::EventDto event;
        fillHeader(event);
        event.message = message;
        event.payload = std::move(payload);
        others.push_back(std::move(event));
    };
    add(dto::CPUSTATUSLABEL, CpuStatusDto::CpuStatus{});
    add(dto::MEMORYSTATUSLABEL, MemoryStatusDto::MemoryStatus{});
    add(dto::WIFISTATUSLABEL, WifiStatusDto::WifiStatus{});
    add(dto::SOFTWAREINSTALLEDLABEL, SoftwareInstalledDto::SoftwareInstalled{});
    add(dto::GRAPHLABEL, GraphNodeDto::GraphNode{});
    // A process payload under the bare message text process_creation still raises nothing, so the
    // payload kind alone does not bring the rules into play.
    add("process_creation", ProcessCreationDto::ProcessCreation{});
    EXPECT_TRUE(service.process(others).empty());
    EXPECT_TRUE(service.process({}).empty());

    SigmaService picky = serviceWith({namedRule("wget", "process_creation",
                                                "    selection:\n        Image|endswith: '/wget'\n")});
    // A rule of a matching category still raises nothing when its pattern misses.
    EXPECT_TRUE(picky.process({processEvent("/usr/bin/curl"), networkEvent(80)}).empty());

    qnova_test::TempDir empty;
    // A real SigmaRuleset over an empty folder gives no rules, so nothing is raised.
    SigmaService none(nullptr, nullptr, std::make_unique<qnova_sigma::SigmaRuleset>(empty.path().string()));
    EXPECT_TRUE(none.process({processEvent("/usr/bin/curl"), networkEvent(80)}).empty());
}

TEST(SigmaServiceTest, SeverityFollowsTheRuleLevelExactly) {
    // The mapping is exact and case-sensitive: High, an empty level and unknown words all give an
    // empty severity.
    const std::pair<const char*, const char*> levels[] = {
        {"high", "Critical"}, {"critical", "Critical"}, {"low", "Warning"}, {"medium", "Warning"},
        {"informational", "Notice"}, {"High", ""}, {"", ""}, {"severe", ""},
    };
    for (const auto& [level, severity] : levels) {
        SCOPED_TRACE(level);
        EXPECT_EQ(severity, SigmaEventFactory::GetSeverityString(level));
    }
}

TEST(SigmaServiceTest, RuleWithoutDescriptiveKeysStillRaisesItsAlert) {
    SigmaService service = serviceWith({Sigma(YAML::Load(ruleText(
        "process_creation", "    selection:\n        Image|endswith: '/curl'\n", "title: [a]\nlevel:\n")))});
    const dto::EventDto event = processEvent("/usr/bin/curl");
    const std::vector<dto::EventDto> alerts = service.process({event});
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ((AlertDto::Alert{"", "process_creation", "", "", event.timestamp, ""}),
              std::get<AlertDto::Alert>(alerts[0].analysisPayload));
}

// A rule that cannot be tested costs its own pairs only, and is reported once.
TEST(SigmaServiceTest, UntestableRuleIsReportedOnceAndOtherPairsGoOn) {
    SigmaService service = serviceWith({
        namedRule("broken", "network_connection", "    selection:\n        DestinationPort: 'https'\n"),
        namedRule("web", "network_connection", "    selection:\n        DestinationPort: [80, 443]\n"),
    });
    testing::internal::CaptureStderr();
    // In the first call, the broken rule fails on both events, web matches port 80, and port 22
    // matches nothing. In the second call, the broken rule fails again.
    const std::vector<dto::EventDto> first = service.process({networkEvent(80), networkEvent(22)});
    const std::vector<dto::EventDto> second = service.process({networkEvent(443)});
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(80, std::get<NetworkConnectionDto::NetworkConnection>(first[0].payload).destinationPort);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("web", std::get<AlertDto::Alert>(second[0].analysisPayload).id);
    // The report names a rule as its quoted title followed by its id in parentheses; finding it
    // once across both calls shows the report is remembered between calls.
    const std::string name = "\"Title broken\" (broken)";
    const std::size_t at = err.find(name);
    ASSERT_NE(std::string::npos, at) << err;
    EXPECT_EQ(std::string::npos, err.find(name, at + 1)) << err;
}

}  // namespace
