#include "dto/Provenance.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace ProvenanceDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const Provenance& p) {
    nlohmann::json chain = nlohmann::json::array();
    for (const auto& [pid, executable] : p.parentProcesses) {
        chain.push_back({{"pid", pid}, {"executable", executable}});
    }
    j = nlohmann::json{{"parent_processes", std::move(chain)}};
}

namespace {

// A member missing from an element reads as null, which no conversion accepts:
// the element fails with a type error rather than being half-read.
nlohmann::json memberOrNull(const nlohmann::json& element, const char* key) {
    if (!element.is_object()) {
        JsonReader::throwTypeError(element, "object");
    }
    const auto it = element.find(key);
    return it == element.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

void from_json(const nlohmann::json& j, Provenance& p) {
    for (const nlohmann::json& element : JsonReader::arrayAt(j, "parent_processes")) {
        std::string executable = memberOrNull(element, "executable").get<std::string>();
        const auto pid = JsonReader::integer<std::uint32_t>(memberOrNull(element, "pid"));
        p.parentProcesses.emplace_back(pid, std::move(executable));
    }
}

}  // namespace ProvenanceDto
