#include "transport/QnovaStore.h"

std::vector<dto::EventDto> QnovaStore::applyStoreToEvent(std::vector<dto::EventDto> batch) const {
    for (dto::EventDto& event : batch) {
        event.ecsVersion = ecsVersion;
        event.tag = version;
        event.hostname = deviceName;
        event.ip = ip;
        event.qnovaId = id;
    }
    return batch;
}
