#include "tests/app/agent/AgentConfig.h"

namespace qnova_test {

std::string markerRule(const std::string& word) {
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

Json fullConfig(int provenancePort, int aggregationPort, int sigmaPort) {
    Json config = requiredConfig(provenancePort, aggregationPort);
    config["os"]["exporter"]["args"]["exporters"].push_back(socketTransport(sigmaPort));
    config["sigma"] = {{"listener", socketTransport(sigmaPort)}, {"exporter", loggingExporter("alerts")}};
    config["status"] = {{"exporter", loggingExporter("status")}, {"additional_config", {{"timer_time_seconds", 1}}}};
    // Each software pass exports every installed package again.
    config["software"] = {{"exporter", loggingExporter("software")},
                          {"additional_config", {{"timer_time_seconds", 3}}}};
    return config;
}

}  // namespace qnova_test
