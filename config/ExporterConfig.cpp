/*
 * Reads an exporter object. "multiplex" reads a MultiplexConfig from "args", single-sink types
 * read their own arguments, and any other type keeps the default args.
 */
#include "config/ExporterConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, ExporterConfig& c) {
    c.type = qnova_lib::JsonReader::textAt(j, "type");
    if (c.type == "multiplex") {
        c.args = j.at("args").get<MultiplexConfig>();
    } else if (auto args = readMemberArgs(c.type, j)) {
        // Moves the alternative readMemberArgs chose into the wider variant, which also holds
        // MultiplexConfig.
        std::visit([&c](auto&& member) { c.args = std::move(member); }, std::move(*args));
    }
}

}  // namespace config
