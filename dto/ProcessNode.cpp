/*
 * Writes and reads a graph path's process node as an object holding only its "executable" text.
 */
#include "dto/ProcessNode.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace ProcessNodeDto {

void to_json(nlohmann::json& j, const ProcessNode& n) {
    j = nlohmann::json{{"executable", n.executable}};
}

void from_json(const nlohmann::json& j, ProcessNode& n) {
    n.executable = qnova_lib::JsonReader::textAt(j, "executable");
}

}  // namespace ProcessNodeDto
