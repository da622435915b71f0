/*
 * Maps single-sink exporter types to their argument structs and reads the member list of a
 * multiplex exporter. Each member's type selects its arguments through readMemberArgs. A type that
 * readMemberArgs does not know, "multiplex" included, is recorded rather than thrown, which keeps
 * fan-out one level deep.
 */
#include "config/MultiplexConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

std::optional<MemberArgs> readMemberArgs(const std::string& type, const nlohmann::json& exporter) {
    if (type == "file_overwrite") {
        return exporter.at("args").get<FileOverwriteConfig>();
    }
    if (type == "file_stream") {
        return exporter.at("args").get<FileStreamConfig>();
    }
    if (type == "socket") {
        return exporter.at("args").get<SocketConfig>();
    }
    if (type == "logging") {
        return exporter.at("args").get<LoggingStreamConfig>();
    }
    if (type == "kafka") {
        return exporter.at("args").get<KafkaConfig>();
    }
    // Also reached for "multiplex", so a nested multiplex member never has its "args" read.
    return std::nullopt;
}

void from_json(const nlohmann::json& j, MultiplexConfig& c) {
    for (const nlohmann::json& member : qnova_lib::JsonReader::arrayAt(j, "exporters")) {
        std::string type = qnova_lib::JsonReader::textAt(member, "type");
        if (auto args = readMemberArgs(type, member)) {
            // Members keep file order; a bad "args" on any known member throws and aborts the
            // whole list.
            c.exporters.emplace_back(std::move(type), std::move(*args));
        } else {
            c.unknownTypes.push_back(std::move(type));
        }
    }
}

}  // namespace config
