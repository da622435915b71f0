#pragma once
// Payload of a "Graph" event: one process path, root first.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dto/ProcessNode.h"
#include "dto/TrafficNode.h"

namespace GraphNodeDto {

const std::string PROCESSNODELABEL = "Process";
const std::string TRAFFICNODELABEL = "Traffic";

using Node = std::variant<std::monostate, ProcessNodeDto::ProcessNode, TrafficNodeDto::TrafficNode>;

struct GraphNode {
    // Each label names its node's alternative: "Process" or "Traffic".
    std::vector<std::pair<std::string, Node>> path;

    friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

void to_json(nlohmann::json& j, const GraphNode& g);
void from_json(const nlohmann::json& j, GraphNode& g);

}  // namespace GraphNodeDto
