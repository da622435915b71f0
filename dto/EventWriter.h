#pragma once
// Every event leaves the agent through here, so that one rule holds for all
// exporters: strings that are not valid UTF-8 (file names, command names,
// SSIDs, package texts are arbitrary bytes) are written with U+FFFD in place of
// each bad byte instead of failing the whole batch.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"

namespace dto {

class EventWriter {
public:
    // One event as a compact document on one line (no trailing newline).
    static std::string compact(const EventDto& event);
    // A batch as a JSON array indented by `indent` spaces.
    static std::string array(const std::vector<EventDto>& batch, int indent = 4);
    // Any JSON value under the same UTF-8 rule.
    static std::string dump(const nlohmann::json& value, int indent = -1);
};

}  // namespace dto
