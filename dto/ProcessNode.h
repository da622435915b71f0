#pragma once
// A process element of a graph path.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ProcessNodeDto {

struct ProcessNode {
    std::string executable;

    friend bool operator==(const ProcessNode&, const ProcessNode&) = default;
};

void to_json(nlohmann::json& j, const ProcessNode& n);
void from_json(const nlohmann::json& j, ProcessNode& n);

}  // namespace ProcessNodeDto
