#include "qnova/lib/utils/RecordMetadata.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const RecordMetadata& metadata) {
    nlohmann::json document{{"ecs", {{"version", metadata.ecsVersion}}}};
    for (const nlohmann::json& part : {nlohmann::json(metadata.hostInfo), nlohmann::json(metadata.qnovaInfo)}) {
        for (const auto& [key, value] : part.items()) {
            document.emplace(key, value);  // emplace keeps a member already present
        }
    }
    j = std::move(document);
}

void from_json(const nlohmann::json& j, RecordMetadata& metadata) {
    nlohmann::json document = metadata;
    document.merge_patch(j);

    // Read into a copy so a failing patch leaves the record as it was.
    RecordMetadata result;
    result.ecsVersion = JsonReader::textAt(document.at("ecs"), "version");
    result.hostInfo = document.get<HostInfo>();
    result.qnovaInfo.qnovaId = JsonReader::textAt(JsonReader::objectAt(document, "labels"), "qnovaId");
    result.qnovaInfo.tags[0] = JsonReader::arrayAt(document, "tags").at(0).get<std::string>();
    metadata = std::move(result);
}

}  // namespace qnova_lib
