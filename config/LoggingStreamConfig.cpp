#include "config/LoggingStreamConfig.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <stdexcept>

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, LoggingStreamConfig& c) {
    using qnova_lib::JsonReader;
    c.maxSizeKB = JsonReader::numberAt(j, "maxSizeKB");
    c.maxLogFiles = JsonReader::integerAt<std::int32_t>(j, "maxLogFiles");
    c.fileDirectory = JsonReader::textAt(j, "fileDirectory");
    c.fileExtension = JsonReader::textAt(j, "fileExtension");
    // A limit of 0 or less rotates on every line and keeps only the last few
    // lines; refused here, before anything of the agent is built.
    if (!(c.maxSizeKB > 0) || !std::isfinite(c.maxSizeKB)) {
        char given[32];
        std::snprintf(given, sizeof given, "%g", c.maxSizeKB);
        throw std::invalid_argument(std::string("key 'maxSizeKB': must be a positive number of kilobytes, not ") +
                                    given);
    }
    if (c.maxLogFiles < 1) {
        throw std::invalid_argument("key 'maxLogFiles': must be at least 1, not " + std::to_string(c.maxLogFiles));
    }
}

}  // namespace config
