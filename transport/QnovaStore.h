#pragma once
// The agent's metadata stamp (schema version, agent version, device name, IP,
// agent id) that the logging and Kafka exporters write over every event they
// export. A plain value copied into each exporter; no thread of its own.

#include <string>
#include <vector>

#include "dto/EventDto.h"

class QnovaStore {
public:
    std::string ecsVersion;
    std::string version;
    std::string deviceName;
    std::string ip;
    std::string id;

    // A copy of the batch, in order, with each event's schema version, tag,
    // host name, host IP and agent id replaced by the store's; every other
    // field is left as it was.
    std::vector<dto::EventDto> applyStoreToEvent(std::vector<dto::EventDto> batch) const;
    // The same replacement on one event, in place.
    void stamp(dto::EventDto& event) const;

    friend bool operator==(const QnovaStore&, const QnovaStore&) = default;
};
