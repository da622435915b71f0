#pragma once
// Exporter of type "kafka": stamps every event with the agent's metadata and
// sends it as one message (compact JSON, no key) to the configured topic.
// Owned and called by the one thread of its service.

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

    // Serialises the whole batch first (a failure sends nothing), then one
    // message per event in order; a message the client refuses is counted and
    // reported (rate-limited), and the rest of the batch still goes.
    void exportData(std::vector<dto::EventDto> batch) override;

private:
    KafkaProducer m_kafkaProducer;
    QnovaStore m_store;
    std::string m_topic;
};
