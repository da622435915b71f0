#pragma once
// The metadata members of a record document: schema version, host and agent
// identification. Plain value.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qnova/lib/utils/HostInfo.h"
#include "qnova/lib/utils/QnovaInfo.h"

namespace qnova_lib {

struct RecordMetadata {
    std::string ecsVersion;
    HostInfo hostInfo;
    QnovaInfo qnovaInfo;

    friend bool operator==(const RecordMetadata&, const RecordMetadata&) = default;
};

// {"ecs": {"version"}} with the members of the HostInfo and QnovaInfo
// documents added; a member already present is never replaced.
void to_json(nlohmann::json& j, const RecordMetadata& metadata);
// Applies `j` as a JSON Merge Patch (RFC 7396) to the record's own document,
// so members the input leaves out keep their values, then reads the result
// back; "labels" is read as the writer's object, so the reader accepts the
// writer's documents. A patch that removes or retypes a member fails with the
// JSON library's errors and leaves the record unchanged.
void from_json(const nlohmann::json& j, RecordMetadata& metadata);

}  // namespace qnova_lib
