#pragma once
// The "listener" of a section: its type text and, for known types, its arguments.

#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "config/FileOverwriteConfig.h"
#include "config/SocketConfig.h"

namespace config {

struct ListenerConfig {
    std::string type;  // stored as written, known or not
    std::variant<FileOverwriteConfig, SocketConfig> args;

    friend bool operator==(const ListenerConfig&, const ListenerConfig&) = default;
};

void from_json(const nlohmann::json& j, ListenerConfig& c);

}  // namespace config
