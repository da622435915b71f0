/*
 * Builds the JSON configurations and Sigma rule text that the agent tests install. requiredConfig
 * wires the audit service's multiplex exporter into the provenance and aggregation socket
 * listeners and gives each service a logging exporter. shippedConfig instead rewrites
 * app/config.json through forEachTransport, which walks every nested object and array.
 * installShippedRules copies the shipped rule files into an install's rules folder.
 */
#include "tests/app/agent/AgentConfig.h"

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "tests/app/agent/AgentEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"

namespace qnova_test {

std::string markerRule(const std::string& word) {
    // `word` is placed inside the single-quoted CommandLine value, so the rule fires for an echo
    // whose command line contains it anywhere.
    return "title: " + RULE_TITLE + "\n"
           "id: " + RULE_ID + "\n"
           "status: experimental\n"
           "description: The test's own marker word is echoed.\n"
           "author: qNova tests\n"
           "logsource:\n"
           "    category: process_creation\n"
           "    product: linux\n"
           "detection:\n"
           "    selection:\n"
           "        Image|endswith: '/echo'\n"
           "        CommandLine|contains: '" + word + "'\n"
           "    condition: selection\n"
           "level: high\n";
}

Json socketTransport(int port) {
    return {{"type", "socket"}, {"args", {{"port", port}}}};
}

Json loggingExporter(const std::string& service) {
    return {{"type", "logging"},
            {"args",
             {{"maxSizeKB", 65536}, {"maxLogFiles", 2}, {"fileDirectory", "./events/" + service},
              {"fileExtension", "json"}}}};
}

Json kafkaExporter(const std::string& servers, const std::string& topic, const std::string& user,
                   const std::string& password) {
    return {{"type", "kafka"},
            {"args", {{"bootstrapServers", servers}, {"user", user}, {"password", password}, {"topic", topic}}}};
}

Json requiredConfig(int provenancePort, int aggregationPort) {
    Json config;
    config["metadata"] = {{"deviceName", DEVICE_NAME}, {"ip", "127.0.0.1"}, {"id", AGENT_ID}};
    // The two ports here reappear below as listeners. With three members, each audit event goes to
    // both services and also to events/os.
    config["os"]["exporter"] = {
        {"type", "multiplex"},
        {"args",
         {{"exporters",
           {socketTransport(provenancePort), socketTransport(aggregationPort), loggingExporter("os")}}}}};
    config["provenance"] = {{"listener", socketTransport(provenancePort)},
                            {"exporter", loggingExporter("provenance")}};
    config["aggregation"] = {{"listener", socketTransport(aggregationPort)},
                             {"exporter", loggingExporter("aggregation")},
                             {"additional_config", {{"timer_time_seconds", 1}}}};
    return config;
}

void forEachTransport(Json& node, const std::string& type, const std::function<void(Json&)>& visit) {
    // A node is visited before its children, so the recursion sees any change the visit made.
    // Arrays are walked too, which reaches the member lists of a multiplex.
    if (node.is_object() && node.value("type", "") == type) {
        visit(node);
    }
    if (node.is_structured()) {
        for (Json& child : node) {
            forEachTransport(child, type, visit);
        }
    }
}

Json shippedConfig() {
    Json config = Json::parse(readFile(sourceDir() + "/app/config.json"));
    config["metadata"] = {{"deviceName", DEVICE_NAME}, {"ip", "127.0.0.1"}, {"id", AGENT_ID}};
    // One shipped port becomes one free port, so the wiring stays as shipped.
    std::map<int, int> ports;
    // The map is keyed by shipped port, so a listener and the exporter feeding it share one entry.
    // For example, shipped port 5000 on both sides gets a single free port.
    forEachTransport(config, "socket", [&](Json& socket) { ports.emplace(socket["args"]["port"].get<int>(), 0); });
    const std::vector<int> free = freeUdpPorts(static_cast<int>(ports.size()));
    auto next = free.begin();
    // std::map iterates in ascending shipped-port order. freeUdpPorts returned exactly
    // ports.size() ports, so `next` never passes the end.
    for (auto& entry : ports) {
        entry.second = *next++;
    }
    forEachTransport(config, "socket", [&](Json& socket) {
        socket["args"]["port"] = ports.at(socket["args"]["port"].get<int>());
    });
    forEachTransport(config, "logging", [](Json& log) { log["args"]["maxSizeKB"] = 65536; });
    // operator[] creates any missing section or key, so these periods are set even where the
    // shipped file has none.
    config["aggregation"]["additional_config"]["timer_time_seconds"] = 1;
    config["status"]["additional_config"]["timer_time_seconds"] = 1;
    // Each software pass exports every package it reports again.
    config["software"]["additional_config"]["timer_time_seconds"] = 3;
    return config;
}

void installShippedRules(const AgentInstall& install) {
    for (const auto& entry : std::filesystem::directory_iterator(sourceDir() + "/app/rules")) {
        // Only the folder's direct entries are copied, each under its own file name.
        install.write("rules/" + entry.path().filename().string(), readFile(entry.path().string()));
    }
}

}  // namespace qnova_test
