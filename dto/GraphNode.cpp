/*
 * Converts a graph path to and from JSON, each node becoming its own object plus a "type" member
 * that holds its label. Writing drops entries whose label is neither known label. Reading skips
 * null elements, elements without "type" and elements of any other type, and rejects any other
 * element that is not an object.
 */
#include "dto/GraphNode.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace GraphNodeDto {

using qnova_lib::JsonReader;

void to_json(nlohmann::json& j, const GraphNode& g) {
    nlohmann::json path = nlohmann::json::array();
    for (const auto& [label, node] : g.path) {
        nlohmann::json element;
        if (label == PROCESSNODELABEL) {
            // std::get throws std::bad_variant_access when the label names an alternative the node
            // does not hold.
            element = std::get<ProcessNodeDto::ProcessNode>(node);
        } else if (label == TRAFFICNODELABEL) {
            element = std::get<TrafficNodeDto::TrafficNode>(node);
        } else {
            continue;
        }
        // Set last, so it replaces any "type" member the node's own conversion wrote.
        element["type"] = label;
        path.push_back(std::move(element));
    }
    j = nlohmann::json{{"path", std::move(path)}};
}

void from_json(const nlohmann::json& j, GraphNode& g) {
    // Appends to g.path without clearing it, so entries already there stay ahead of the read ones.
    for (const nlohmann::json& element : JsonReader::arrayAt(j, "path")) {
        // A null element or one without "type" is skipped; anything else that
        // is not an object cannot be a node.
        if (element.is_null()) {
            continue;
        }
        if (!element.is_object()) {
            JsonReader::throwTypeError(element, "object");
        }
        const auto type = element.find("type");
        if (type == element.end()) {
            continue;
        }
        if (*type == PROCESSNODELABEL) {
            g.path.emplace_back(PROCESSNODELABEL, element.get<ProcessNodeDto::ProcessNode>());
        } else if (*type == TRAFFICNODELABEL) {
            g.path.emplace_back(TRAFFICNODELABEL, element.get<TrafficNodeDto::TrafficNode>());
        }
    }
}

}  // namespace GraphNodeDto
