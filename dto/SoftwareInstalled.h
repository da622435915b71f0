#pragma once
// Payload of a "Software_Installed" event: one installed package.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace SoftwareInstalledDto {

struct SoftwareInstalled {
    std::string name;
    std::string version;
    std::string publisher;
    std::string installed;  // may be empty when no install date is known

    friend bool operator==(const SoftwareInstalled&, const SoftwareInstalled&) = default;
};

void to_json(nlohmann::json& j, const SoftwareInstalled& s);
void from_json(const nlohmann::json& j, SoftwareInstalled& s);

}  // namespace SoftwareInstalledDto
