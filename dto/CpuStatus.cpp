/*
 * Converts CPU status to and from a "cpu" object; EventDto places that object inside the event's
 * "host" object.
 */
#include "dto/CpuStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace CpuStatusDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const CpuStatus& c) {
    // A NaN usage stays NaN in the JSON value and is written out as null when dumped.
    j = nlohmann::json{{"cpu", {{"usage", c.usage}, {"cores", c.cores}}}};
}

void from_json(const nlohmann::json& j, CpuStatus& c) {
    const nlohmann::json& cpu = j.at("cpu");
    c.usage = JsonReader::numberAt(cpu, "usage", true);
    c.cores = JsonReader::integerAt<std::int32_t>(cpu, "cores");
}

}  // namespace CpuStatusDto
