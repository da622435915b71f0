/*
 * Wraps librdkafka's mock cluster for tests. The constructor makes a producer handle with default
 * settings and a one-broker cluster that runs on it; createTopic adds topics of one partition and
 * one replica. Each readUntil call builds its own consumer, assigns partition 0 from its first
 * offset and polls in 200 ms steps, parsing every delivered payload as JSON until the caller's
 * predicate holds or the deadline passes. A failing setup step throws std::runtime_error, carrying
 * librdkafka's message where it gives one.
 */
#include "tests/app/agent/MockKafka.h"

#include <stdexcept>

#include "qnova/lib/utils/JsonReader.h"

namespace qnova_test {

namespace {

struct MessageDeleter {
    void operator()(rd_kafka_message_t* message) const noexcept { rd_kafka_message_destroy(message); }
};
struct PartitionsDeleter {
    void operator()(rd_kafka_topic_partition_list_t* list) const noexcept {
        rd_kafka_topic_partition_list_destroy(list);
    }
};

// Throws with librdkafka's own text when the name is unknown or the value is refused.
void set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
    char error[512];
    if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
        throw std::runtime_error(error);
    }
}

}  // namespace

MockKafka::MockKafka() {
    char error[512];
    m_handle.reset(rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), error, sizeof error));
    if (!m_handle) {
        throw std::runtime_error(error);
    }
    m_cluster.reset(rd_kafka_mock_cluster_new(m_handle.get(), 1));
    if (!m_cluster) {
        throw std::runtime_error("no mock Kafka cluster");
    }
}

std::string MockKafka::bootstrapServers() const {
    return rd_kafka_mock_cluster_bootstraps(m_cluster.get());
}

void MockKafka::createTopic(const std::string& topic) {
    // One partition with a replication factor of one, matching the single partition that readUntil
    // assigns.
    if (rd_kafka_mock_topic_create(m_cluster.get(), topic.c_str(), 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error("cannot create topic " + topic);
    }
}

Documents MockKafka::readUntil(const std::string& topic, const DocumentsDone& done,
                               std::chrono::seconds deadline) const {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    set(conf, "bootstrap.servers", bootstrapServers());
    set(conf, "group.id", "agent-test-reader");
    set(conf, "enable.auto.commit", "false");
    char error[512];
    // rd_kafka_new takes the configuration only when it succeeds.
    std::unique_ptr<rd_kafka_t, HandleDeleter> consumer(rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error));
    // The configuration is still owned here when rd_kafka_new fails, so it is freed before
    // throwing.
    if (!consumer) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(error);
    }
    // Routes the handle's main queue to the consumer queue, so rd_kafka_consumer_poll below also
    // serves its events.
    rd_kafka_poll_set_consumer(consumer.get());
    const std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionsDeleter> partitions(
        rd_kafka_topic_partition_list_new(1));
    // Explicit assignment from the beginning, with no group rebalance, so every read sees the
    // topic's whole history.
    rd_kafka_topic_partition_list_add(partitions.get(), topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
    if (rd_kafka_assign(consumer.get(), partitions.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        throw std::runtime_error("cannot assign topic " + topic);
    }

    Documents documents;
    const auto end = std::chrono::steady_clock::now() + deadline;
    // done is checked before each poll, so a predicate that already holds on no documents returns
    // at once.
    while (!done(documents) && std::chrono::steady_clock::now() < end) {
        const std::unique_ptr<rd_kafka_message_t, MessageDeleter> message(rd_kafka_consumer_poll(consumer.get(), 200));
        // The message is null when the 200 ms poll times out; messages carrying an error, such as
        // the end of a partition, are dropped.
        if (message && message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            documents.push_back(qnova_lib::JsonReader::parse(
                std::string_view(static_cast<const char*>(message->payload), message->len)));
        }
    }
    rd_kafka_consumer_close(consumer.get());
    return documents;
}

}  // namespace qnova_test
