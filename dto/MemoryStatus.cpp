/*
 * Converts a memory status to and from JSON, with usage and total nested in a "memory" object;
 * reading throws the library's out_of_range error when that object is missing.
 */
#include "dto/MemoryStatus.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace MemoryStatusDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const MemoryStatus& m) {
    j = nlohmann::json{{"memory", {{"usage", m.usage}, {"total", m.total}}}};
}

void from_json(const nlohmann::json& j, MemoryStatus& m) {
    const nlohmann::json& memory = j.at("memory");
    m.usage = JsonReader::numberAt(memory, "usage", true);
    m.total = JsonReader::numberAt(memory, "total", true);
}

}  // namespace MemoryStatusDto
