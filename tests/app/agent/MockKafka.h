#pragma once
// librdkafka's in-process Kafka cluster for an agent under test: one broker
// on a loopback port that speaks the real protocol, topics of one partition,
// and a consumer that reads a topic from its start. Lives in the test
// process; the agent connects to its bootstrap servers.

#include <chrono>
#include <memory>
#include <string>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "tests/app/agent/AgentEvents.h"

namespace qnova_test {

class MockKafka {
public:
    MockKafka();
    MockKafka(const MockKafka&) = delete;
    MockKafka& operator=(const MockKafka&) = delete;

    std::string bootstrapServers() const;
    void createTopic(const std::string& topic);
    // Every message of `topic` as a document, read from its first message
    // until `done` holds or the deadline passes.
    Documents readUntil(const std::string& topic, const DocumentsDone& done,
                        std::chrono::seconds deadline = AGENT_DEADLINE) const;

private:
    struct HandleDeleter {
        void operator()(rd_kafka_t* handle) const noexcept { rd_kafka_destroy(handle); }
    };
    struct ClusterDeleter {
        void operator()(rd_kafka_mock_cluster_t* cluster) const noexcept { rd_kafka_mock_cluster_destroy(cluster); }
    };
    // The cluster runs on this handle's threads: the handle outlives it.
    std::unique_ptr<rd_kafka_t, HandleDeleter> m_handle;
    std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter> m_cluster;
};

}  // namespace qnova_test
