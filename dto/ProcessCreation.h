#pragma once
// Payload of a "Process_Creation" event: one process started on the host.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ProcessCreationDto {

struct ProcessCreation {
    std::uint32_t parentPid = 0;
    std::uint32_t pid = 0;
    std::string executable;
    std::string parentExecutable;
    std::vector<std::string> args;
    std::string userName;
    // As the kernel probe recorded it; independent of args.size().
    std::int32_t argsCount = 0;

    friend bool operator==(const ProcessCreation&, const ProcessCreation&) = default;
};

void to_json(nlohmann::json& j, const ProcessCreation& p);
void from_json(const nlohmann::json& j, ProcessCreation& p);

}  // namespace ProcessCreationDto
