/*
 * Converts an Alert to and from the nested layout of an "Alerts" analysis. Rule fields sit under
 * "rule", the match time under threat.enrichments.matched, and the level under risk.static_level.
 */
#include "dto/Alert.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace AlertDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const Alert& a) {
    // Only these three top-level keys are produced; EventDto merges them into the event document
    // beside its common fields.
    j = nlohmann::json{
        {"rule", {{"author", a.author}, {"category", a.category}, {"id", a.id}, {"name", a.name}}},
        {"threat", {{"enrichments", {{"matched", {{"occurred", a.occurred}}}}}}},
        {"risk", {{"static_level", a.staticLevel}}},
    };
}

void from_json(const nlohmann::json& j, Alert& a) {
    const nlohmann::json& rule = j.at("rule");
    a.name = JsonReader::textAt(rule, "name");
    a.author = JsonReader::textAt(rule, "author");
    a.category = JsonReader::textAt(rule, "category");
    a.id = JsonReader::textAt(rule, "id");
    a.occurred = JsonReader::textAt(j.at("threat").at("enrichments").at("matched"), "occurred");
    a.staticLevel = JsonReader::textAt(j.at("risk"), "static_level");
}

}  // namespace AlertDto
