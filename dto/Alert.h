/*
 * Declares the rule-match payload, the level texts its staticLevel uses, and its JSON conversions.
 */
#pragma once
// Analysis payload "Alerts": the rule that an event matched.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace AlertDto {

// The three staticLevel texts named here, from HIGH through MID to LOW.
const std::string HIGH_LEVEL_ALERT = "Critical";
const std::string MID_LEVEL_ALERT = "Warning";
const std::string LOW_LEVEL_ALERT = "Notice";

struct Alert {
    std::string author;
    std::string category;
    std::string id;
    std::string name;
    std::string occurred;
    std::string staticLevel;

    friend bool operator==(const Alert&, const Alert&) = default;
};

void to_json(nlohmann::json& j, const Alert& a);
void from_json(const nlohmann::json& j, Alert& a);

}  // namespace AlertDto
