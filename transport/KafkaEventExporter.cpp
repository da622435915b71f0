/*
 * Stamps each event of a batch through the store and serialises all of them into compact JSON. It
 * then hands each message to the producer under one deadline shared by the whole batch. Refused
 * messages are counted, and one report is made per batch.
 */
#include "transport/KafkaEventExporter.h"

#include <stdexcept>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"

KafkaEventExporter::KafkaEventExporter(std::string bootstrapServers, std::optional<std::string> user,
                                       std::optional<std::string> password, const std::string& topic,
                                       QnovaStore store)
    : m_kafkaProducer(std::move(bootstrapServers), std::move(user), std::move(password), topic),
      m_store(std::move(store)),
      m_topic(topic) {}

void KafkaEventExporter::exportData(std::vector<dto::EventDto> batch) {
    std::vector<std::string> messages;
    messages.reserve(batch.size());
    for (const dto::EventDto& event : m_store.applyStoreToEvent(std::move(batch))) {
        messages.push_back(dto::EventWriter::compact(event));
    }
    const std::shared_ptr<std::string> noKey;
    // With one deadline for the batch, if the first message uses up the second waiting for room,
    // every later message gets one try without waiting.
    const auto waitUntil = std::chrono::steady_clock::now() + QUEUE_WAIT_PER_BATCH;
    std::size_t refused = 0;
    std::string reason;
    for (const std::string& message : messages) {
        try {
            m_kafkaProducer.produce(message, noKey, waitUntil);
        } catch (const std::runtime_error& e) {
            ++refused;
            // Only the last refusal's reason is kept for the batch's report.
            reason = e.what();
        }
    }
    if (refused > 0) {
        m_refused += refused;
        // The key names the topic, so each topic's refusals are rate-limited apart from the
        // others.
        qnova_lib::reporter().report("kafka " + m_topic + " refused",
                                     "KafkaEventExporter: " + std::to_string(refused) + " of " +
                                         std::to_string(messages.size()) + " messages for topic " + m_topic +
                                         " refused by the client: " + reason + "; " + std::to_string(m_refused) +
                                         " refused since the agent started");
    }
}
