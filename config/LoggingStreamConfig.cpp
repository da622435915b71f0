#include "config/LoggingStreamConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, LoggingStreamConfig& c) {
    using qnova_lib::JsonReader;
    c.maxSizeKB = JsonReader::numberAt(j, "maxSizeKB");
    c.maxLogFiles = JsonReader::integerAt<std::int32_t>(j, "maxLogFiles");
    c.fileDirectory = JsonReader::textAt(j, "fileDirectory");
    c.fileExtension = JsonReader::textAt(j, "fileExtension");
}

}  // namespace config
