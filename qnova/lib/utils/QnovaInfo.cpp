#include "qnova/lib/utils/QnovaInfo.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

void to_json(nlohmann::json& j, const QnovaInfo& info) {
    j = nlohmann::json{{"labels", {{"qnovaId", info.qnovaId}}},
                       {"tags", nlohmann::json::array({info.tags[0]})}};
}

void from_json(const nlohmann::json& j, QnovaInfo& info) {
    info.qnovaId = JsonReader::textAt(j, "labels");
    // at(0): an empty array is the library's out_of_range, like a missing key.
    info.tags[0] = JsonReader::arrayAt(j, "tags").at(0).get<std::string>();
}

}  // namespace qnova_lib
