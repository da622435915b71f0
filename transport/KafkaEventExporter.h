#pragma once
// Exporter of type "kafka": stamps every event with the agent's metadata and
// sends it as one message (compact JSON, no key) to the configured topic.
// Owned and called by the one thread of its service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/IEventExporter.h"
#include "transport/KafkaProducer.h"
#include "transport/QnovaStore.h"

class KafkaEventExporter : public IEventExporter {
public:
    // Throws what the producer's constructor throws.
    KafkaEventExporter(std::string bootstrapServers, std::optional<std::string> user,
                       std::optional<std::string> password, const std::string& topic, QnovaStore store);

    // How long one batch may wait, in all, for room in a full client queue:
    // the service thread that exports it also reads its source, and a broker
    // outage must not keep it from reading for a whole batch of waits.
    static constexpr std::chrono::seconds QUEUE_WAIT_PER_BATCH{1};

    // Serialises the whole batch first (a failure sends nothing), then one
    // message per event in order; a message the client refuses is counted and
    // reported (rate-limited) with the total refused so far, and the rest of
    // the batch still goes. Once the batch has waited QUEUE_WAIT_PER_BATCH for
    // a full queue, each message left is tried once and refused at once if
    // there is still no room.
    void exportData(std::vector<dto::EventDto> batch) override;

private:
    KafkaProducer m_kafkaProducer;
    QnovaStore m_store;
    std::string m_topic;
    std::uint64_t m_refused = 0;  // messages the client refused, in all
};
