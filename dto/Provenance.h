#pragma once
// Analysis payload "Provenance_Data": a chain of processes, root ancestor first.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ProvenanceDto {

struct Provenance {
    std::vector<std::pair<std::uint32_t, std::string>> parentProcesses;  // (pid, executable)

    friend bool operator==(const Provenance&, const Provenance&) = default;
};

void to_json(nlohmann::json& j, const Provenance& p);
void from_json(const nlohmann::json& j, Provenance& p);

}  // namespace ProvenanceDto
