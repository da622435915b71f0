/*
 * JSON mapping of CpuStatus under host.cpu.usage.
 */
#include "qnova/lib/utils/CpuStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const CpuStatus& status) {
    j = nlohmann::json{{"host", {{"cpu", {{"usage", status.usage}}}}}};
}

void from_json(const nlohmann::json& j, CpuStatus& status) {
    // A missing level throws out_of_range 403, and a usage that is not a number throws type_error
    // 302.
    status.usage = JsonReader::numberAt(j.at("host").at("cpu"), "usage");
}

}  // namespace qnova_lib
