#pragma once
// Members of a fan-out exporter, in file order. Fan-out is one level deep: a
// member can be any exporter but another multiplex.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/FileOverwriteConfig.h"
#include "config/FileStreamConfig.h"
#include "config/KafkaConfig.h"
#include "config/LoggingStreamConfig.h"
#include "config/SocketConfig.h"

namespace config {

using MemberArgs = std::variant<FileOverwriteConfig, FileStreamConfig, SocketConfig,
                                LoggingStreamConfig, KafkaConfig>;

struct MultiplexConfig {
    std::vector<std::pair<std::string, MemberArgs>> exporters;
    // The types of members that are not single-sink exporters (a misspelt
    // type, a nested "multiplex"), in file order: they build nothing, and
    // start-up refuses the section that names them.
    std::vector<std::string> unknownTypes = {};

    friend bool operator==(const MultiplexConfig&, const MultiplexConfig&) = default;
};

void from_json(const nlohmann::json& j, MultiplexConfig& c);

// The required "args" of an exporter object of a single-sink `type`; nothing
// (and "args" unread) for any other type.
std::optional<MemberArgs> readMemberArgs(const std::string& type, const nlohmann::json& exporter);

}  // namespace config
