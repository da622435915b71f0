/*
 * Reads the four Kafka texts of an exporter's arguments, all required, in the order
 * bootstrapServers, user, password, topic.
 */
#include "config/KafkaConfig.h"

#include "qnova/lib/utils/JsonReader.h"

namespace config {

void from_json(const nlohmann::json& j, KafkaConfig& c) {
    using qnova_lib::JsonReader;
    c.bootstrapServers = JsonReader::textAt(j, "bootstrapServers");
    c.user = JsonReader::textAt(j, "user");
    c.password = JsonReader::textAt(j, "password");
    c.topic = JsonReader::textAt(j, "topic");
}

}  // namespace config
