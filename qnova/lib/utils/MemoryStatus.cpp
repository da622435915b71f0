/*
 * Writes the usage value nested under host.memory and reads it back; each level is read with at(),
 * so a missing "host" or "memory" object throws.
 */
#include "qnova/lib/utils/MemoryStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const MemoryStatus& status) {
    j = nlohmann::json{{"host", {{"memory", {{"usage", status.usage}}}}}};
}

void from_json(const nlohmann::json& j, MemoryStatus& status) {
    status.usage = JsonReader::numberAt(j.at("host").at("memory"), "usage");
}

}  // namespace qnova_lib
