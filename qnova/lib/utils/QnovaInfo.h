#pragma once
// Agent identification of a record: the agent id and its one tag. Plain value.

#include <array>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qnova_lib {

struct QnovaInfo {
    std::string qnovaId;
    std::array<std::string, 1> tags;

    friend bool operator==(const QnovaInfo&, const QnovaInfo&) = default;
};

// Writes {"labels": {"qnovaId"}, "tags": [tag]}. The reader takes "labels" as
// a plain string and the first string of "tags" (further elements ignored),
// so it does not read the writer's own document.
void to_json(nlohmann::json& j, const QnovaInfo& info);
void from_json(const nlohmann::json& j, QnovaInfo& info);

}  // namespace qnova_lib
