/*
 * Overwrites the store's five metadata fields on events; the batch form stamps its by-value
 * parameter in place and returns it.
 */
#include "transport/QnovaStore.h"

std::vector<dto::EventDto> QnovaStore::applyStoreToEvent(std::vector<dto::EventDto> batch) const {
    for (dto::EventDto& event : batch) {
        stamp(event);
    }
    return batch;
}

void QnovaStore::stamp(dto::EventDto& event) const {
    event.ecsVersion = ecsVersion;
    event.tag = version;
    event.hostname = deviceName;
    event.ip = ip;
    event.qnovaId = id;
}
