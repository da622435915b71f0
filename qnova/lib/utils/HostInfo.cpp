/*
 * Converts HostInfo to and from JSON, with the fields nested under "host" and the operating system
 * in its own "os" object.
 */
#include "qnova/lib/utils/HostInfo.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const HostInfo& info) {
    j = nlohmann::json{{"host",
                        {{"hostname", info.hostname},
                         {"ip", info.ip},
                         {"os", {{"type", info.osType}, {"version", info.osVersion}}}}}};
}

void from_json(const nlohmann::json& j, HostInfo& info) {
    // A missing "host" or "os" throws out_of_range 403; textAt throws type_error 302 for any
    // member that is not a string.
    const nlohmann::json& host = j.at("host");
    info.hostname = JsonReader::textAt(host, "hostname");
    info.ip = JsonReader::textAt(host, "ip");
    const nlohmann::json& os = host.at("os");
    info.osType = JsonReader::textAt(os, "type");
    info.osVersion = JsonReader::textAt(os, "version");
}

}  // namespace qnova_lib
