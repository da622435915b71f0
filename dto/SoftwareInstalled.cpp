/*
 * Converts an installed-package record to and from JSON, with all four texts inside a "package"
 * object.
 */
#include "dto/SoftwareInstalled.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace SoftwareInstalledDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const SoftwareInstalled& s) {
    j = nlohmann::json{{"package",
                        {{"name", s.name},
                         {"version", s.version},
                         {"publisher", s.publisher},
                         {"installed", s.installed}}}};
}

// A missing "package" object throws before any field changes; the fields are read in a different
// order from the writer's, which is harmless because each is found by its key.
void from_json(const nlohmann::json& j, SoftwareInstalled& s) {
    const nlohmann::json& package = j.at("package");
    s.installed = JsonReader::textAt(package, "installed");
    s.name = JsonReader::textAt(package, "name");
    s.version = JsonReader::textAt(package, "version");
    s.publisher = JsonReader::textAt(package, "publisher");
}

}  // namespace SoftwareInstalledDto
