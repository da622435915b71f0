#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "tests/support/RefusingPort.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/KafkaEventExporter.h"

namespace {

using qnova_test::RefusingPort;

struct KafkaHandleDeleter {
    void operator()(rd_kafka_t* rk) const noexcept { rd_kafka_destroy(rk); }
};
struct MockClusterDeleter {
    void operator()(rd_kafka_mock_cluster_t* cluster) const noexcept { rd_kafka_mock_cluster_destroy(cluster); }
};

struct Message {
    std::string value;
    bool hasKey;
    friend bool operator==(const Message&, const Message&) = default;
};

void PrintTo(const Message& m, std::ostream* out) {
    *out << (m.hasKey ? "keyed " : "") << m.value.substr(0, 200);
}

// librdkafka's in-process Kafka cluster: one broker on a loopback port that
// speaks the real protocol, and a plain consumer to read back what it holds.
class MockCluster {
public:
    MockCluster() {
        char error[512];
        m_handle.reset(rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), error, sizeof error));
        if (!m_handle) {
            throw std::runtime_error(error);
        }
        m_cluster.reset(rd_kafka_mock_cluster_new(m_handle.get(), 1));
        if (!m_cluster) {
            throw std::runtime_error("no mock cluster");
        }
    }

    std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(m_cluster.get()); }

    // The next `count` produce requests fail with `error`.
    void failProduceRequests(std::size_t count, rd_kafka_resp_err_t error) {
        constexpr std::int16_t PRODUCE_REQUEST = 0;
        const std::vector<rd_kafka_resp_err_t> errors(count, error);
        rd_kafka_mock_push_request_errors_array(m_cluster.get(), PRODUCE_REQUEST, count, errors.data());
    }

    // One partition, so that the order of the messages is the order produced.
    void createTopic(const std::string& topic) {
        ASSERT_EQ(rd_kafka_mock_topic_create(m_cluster.get(), topic.c_str(), 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    }

    // Every message of the topic, from the first up to and including the
    // first whose value is `last` (or what came within 30 s).
    std::vector<Message> readUntil(const std::string& topic, const std::string& last) {
        char error[512];
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), error, sizeof error);
        rd_kafka_conf_set(conf, "group.id", "reader", error, sizeof error);
        rd_kafka_conf_set(conf, "enable.auto.commit", "false", error, sizeof error);
        std::unique_ptr<rd_kafka_t, KafkaHandleDeleter> consumer(
            rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error));
        EXPECT_TRUE(consumer) << error;
        rd_kafka_poll_set_consumer(consumer.get());
        rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(partitions, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
        EXPECT_EQ(rd_kafka_assign(consumer.get(), partitions), RD_KAFKA_RESP_ERR_NO_ERROR);
        rd_kafka_topic_partition_list_destroy(partitions);

        std::vector<Message> messages;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer.get(), 200);
            if (m == nullptr) {
                continue;
            }
            if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
                messages.push_back({std::string(static_cast<const char*>(m->payload), m->len), m->key != nullptr});
            }
            rd_kafka_message_destroy(m);
            if (!messages.empty() && messages.back().value == last) {
                break;
            }
        }
        rd_kafka_consumer_close(consumer.get());
        return messages;
    }

private:
    std::unique_ptr<rd_kafka_t, KafkaHandleDeleter> m_handle;  // declared first: outlives the cluster
    std::unique_ptr<rd_kafka_mock_cluster_t, MockClusterDeleter> m_cluster;
};

// Captures standard output and error for one scope. Whatever ends the scope
// early, a failed assertion or an exception, releases the capture and writes
// what was captured to the real standard error, so the failure's text
// reaches the log.
class CapturedOutput {
public:
    CapturedOutput() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~CapturedOutput() {
        if (!m_released) {
            const auto [out, err] = release();
            std::cerr << "captured standard output:\n" << out << "captured standard error:\n" << err;
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Ends the capture: standard output, then standard error.
    std::pair<std::string, std::string> release() {
        m_released = true;
        std::string out = testing::internal::GetCapturedStdout();
        return {std::move(out), testing::internal::GetCapturedStderr()};
    }

private:
    bool m_released = false;
};

// The number just before `said` in its last occurrence in `err`; empty when
// `said` is not there.
std::string lastTotal(const std::string& err, const std::string& said) {
    const std::size_t at = err.rfind(said);
    if (at == std::string::npos || at == 0) {
        return "";
    }
    const std::size_t number = err.rfind(' ', at - 1) + 1;
    return err.substr(number, at - number);
}

const QnovaStore STORE{"8.11.0", "0.0.0", "device", "192.0.2.7", "agent-9"};
const std::string PASSWORD = "s3cret-pw";

}  // namespace

TEST(KafkaTest, CredentialsChooseSaslSslOrPlaintext) {
    using Settings = std::map<std::string, std::string>;
    const Settings plaintext{
        {"bootstrap.servers", "b:9092"}, {"compression.codec", "gzip"}, {"socket.keepalive.enable", "true"}};
    Settings sasl = plaintext;
    sasl.insert({{"security.protocol", "SASL_SSL"},
                 {"sasl.mechanisms", "PLAIN"},
                 {"sasl.username", "user"},
                 {"sasl.password", PASSWORD}});
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        const Settings& expected;
    };
    const Case cases[] = {
        {"user and password", "user", PASSWORD, sasl},
        {"empty user and password", "", "", plaintext},
        {"none given", std::nullopt, std::nullopt, plaintext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KafkaProducer::settings("b:9092", c.user, c.password), c.expected);
    }

    // The client accepts the SASL_SSL settings and keeps verifying the
    // broker's certificate and host name with them.
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string error;
    for (const auto& [name, value] : sasl) {
        ASSERT_EQ(conf->set(name, value, error), RdKafka::Conf::CONF_OK) << name << ": " << error;
    }
    std::string value;
    ASSERT_EQ(conf->get("enable.ssl.certificate.verification", value), RdKafka::Conf::CONF_OK);
    EXPECT_EQ(value, "true");
    ASSERT_EQ(conf->get("ssl.endpoint.identification.algorithm", value), RdKafka::Conf::CONF_OK);
    EXPECT_EQ(value, "https");
}

TEST(KafkaTest, RefusesIncompleteSettingsWithoutShowingThePassword) {
    struct Case {
        const char* name;
        std::string servers, topic;
        std::optional<std::string> user, password;
        const char* message;
    };
    const Case cases[] = {
        {"no bootstrap servers", "", "events", "", "", "Kafka bootstrap servers are empty"},
        {"no topic", "127.0.0.1:9092", "", "", "", "Kafka topic is empty"},
        {"password without user", "127.0.0.1:9092", "events", "", PASSWORD,
         "Kafka user and password must both be given or both be empty"},
        {"user without password", "127.0.0.1:9092", "events", "user", "",
         "Kafka user and password must both be given or both be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedOutput captured;
        try {
            KafkaEventExporter exporter(c.servers, c.user, c.password, c.topic, STORE);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(captured.release().first, "");
    }
}

TEST(KafkaTest, DeliversStampedEventsInOrderWithoutKeyAndSkipsOnlyRefusedOnes) {
    MockCluster cluster;
    cluster.createTopic("events");
    const auto events = transport_test::processEvents(3);
    // Larger than the client's largest message: refused at produce time.
    const dto::EventDto huge = transport_test::processEvent(99, 1200000);
    const dto::EventDto sentinel = transport_test::processEvent(100);

    CapturedOutput captured;
    {
        // Empty user and password: a broker without authentication.
        KafkaEventExporter exporter(cluster.bootstraps(), std::string(), std::string(), "events", STORE);
        exporter.exportData(events);
        exporter.exportData({});
        exporter.exportData({events[0], huge, events[1]});
        exporter.exportData({sentinel});
    }
    qnova_lib::reporter().flushAll();
    const auto [out, err] = captured.release();
    EXPECT_EQ(out, "producer created\n");
    // The line says why, in the client's words.
    EXPECT_NE(err.find("1 of 3 messages for topic events refused by the client: Error producing message: " +
                       RdKafka::err2str(RdKafka::ERR_MSG_SIZE_TOO_LARGE) + "; 1 refused since the agent started"),
              std::string::npos)
        << err;

    std::vector<Message> expected;
    for (const auto& batch : {events, std::vector<dto::EventDto>{events[0], events[1], sentinel}}) {
        for (const dto::EventDto& e : STORE.applyStoreToEvent(batch)) {
            expected.push_back({dto::EventWriter::compact(e), false});
        }
    }
    EXPECT_EQ(cluster.readUntil("events", expected.back().value), expected);
}

TEST(KafkaTest, ReportsClientErrorsAndUnsentMessagesButNeverThePassword) {
    const RefusingPort refusing;
    const std::string servers = refusing.servers();

    CapturedOutput captured;
    {
        KafkaEventExporter exporter(servers, std::string("user"), PASSWORD, "events", STORE);
        exporter.exportData(transport_test::processEvents(2));
    }  // the final flush gives up after its 10 s
    qnova_lib::reporter().flushAll();
    const auto [out, err] = captured.release();
    EXPECT_NE(err.find("Kafka client"), std::string::npos) << err;
    EXPECT_NE(err.find("2 messages for topic events not delivered"), std::string::npos) << err;
    EXPECT_EQ(out.find(PASSWORD), std::string::npos) << out;
    EXPECT_EQ(err.find(PASSWORD), std::string::npos) << err;
}

TEST(KafkaTest, ABatchMeetingAFullClientQueueReturnsAndReportsWhatWasRefused) {
    // Messages stay in the client's queue.
    const RefusingPort refusing;
    const std::string servers = refusing.servers();
    // The client queues at most this many messages by default.
    constexpr std::uint32_t QUEUE_MESSAGES = 100000;

    CapturedOutput captured;
    {
        KafkaEventExporter exporter(servers, std::string(), std::string(), "events", STORE);
        exporter.exportData(transport_test::processEvents(QUEUE_MESSAGES));
        // The batch may wait its second in all; two more leave room for a
        // loaded machine, where even 5 ms per message would take 5 s.
        const auto start = std::chrono::steady_clock::now();
        exporter.exportData(transport_test::processEvents(1000));
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  KafkaEventExporter::QUEUE_WAIT_PER_BATCH + std::chrono::seconds(2));
    }
    // An earlier test's refusal may have opened the key's window.
    qnova_lib::reporter().flushAll();
    const std::string err = captured.release().second;
    EXPECT_NE(err.find("1000 of 1000 messages for topic events refused by the client: Error producing message: " +
                       RdKafka::err2str(RdKafka::ERR__QUEUE_FULL)),
              std::string::npos)
        << err;
}

TEST(KafkaTest, MessagesTheClientGivesUpOnAreCountedAndTheirTotalSaidLast) {
    constexpr std::uint64_t MESSAGES = 40;
    MockCluster cluster;
    cluster.createTopic("events");
    const RefusingPort refusing;
    struct Case {
        const char* name;
        std::string servers;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        // Every produce request is answered with an error no retry mends.
        // Once the client has met it, it refuses the topic's next messages
        // at once: those are lost as well, and counted by the caller.
        {"refused by the broker", cluster.bootstraps(),
         [&] { cluster.failProduceRequests(MESSAGES, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED); }},
        // No broker: the messages expire in the client's queue.
        {"expired in the queue", refusing.servers(), [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        CapturedOutput captured;
        std::uint64_t refused = 0;
        std::uint64_t undelivered = 0;
        {
            KafkaProducer producer(c.servers, std::nullopt, std::nullopt, "events", {{"message.timeout.ms", "500"}});
            for (const dto::EventDto& event : transport_test::processEvents(MESSAGES)) {
                // As the exporter does: a refusal costs this message only.
                try {
                    producer.produce(dto::EventWriter::compact(event), nullptr);
                } catch (const std::runtime_error&) {
                    ++refused;
                }
            }
            // Bounds a hang only: the poll thread serves the reports within a
            // second of the time-out.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (refused + producer.undeliveredMessages() < MESSAGES && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            undelivered = producer.undeliveredMessages();
        }
        // The reporter holds back all but the first total of its window.
        qnova_lib::reporter().flushAll();
        const std::string err = captured.release().second;
        // Every message is lost exactly once: refused at once or given up on.
        EXPECT_EQ(MESSAGES, refused + undelivered);
        EXPECT_LT(refused, MESSAGES) << "the client refused the first message before the broker did";
        EXPECT_EQ(std::to_string(undelivered),
                  lastTotal(err, " messages for topic events not delivered since the agent started"))
            << err;
    }
}

TEST(KafkaTest, AtStopQueuedMessagesGetTheirWaitAndTheUnsentAreSaidLast) {
    MockCluster cluster;
    cluster.createTopic("delivered");
    const RefusingPort refusing;
    const auto events = transport_test::processEvents(5);
    std::vector<Message> expected;
    for (const dto::EventDto& event : events) {
        expected.push_back({dto::EventWriter::compact(event), false});
    }

    std::optional<KafkaProducer> reachable(std::in_place, cluster.bootstraps(), std::nullopt, std::nullopt,
                                           "delivered");
    std::optional<KafkaProducer> unreachable(std::in_place, refusing.servers(), std::nullopt, std::nullopt,
                                             "queued");
    // What earlier tests held back is not this stop's.
    qnova_lib::reporter().flushAll();
    CapturedOutput stopping;
    for (const Message& message : expected) {
        reachable->produce(message.value, nullptr);
        unreachable->produce(message.value, nullptr);
    }
    // The wait ends once the reachable broker has them all; the other queue
    // waits it out.
    KafkaProducer::closeAll(std::chrono::seconds(3));
    // Offered after closing: neither queued nor refused, but counted.
    unreachable->produce(expected[0].value, nullptr);
    // The stop seals the reporter it is given: the process's own one would
    // stay sealed for the tests after this one.
    qnova_lib::reporter().flushAll();
    qnova_lib::Diagnostics last(std::cerr, std::chrono::seconds(10));
    KafkaProducer::reportUnsentAll(last);
    const std::string err = stopping.release().second;

    // The agent's process ends at this point. Destroyed instead, the closed
    // producers neither wait again nor repeat their report.
    CapturedOutput destroying;
    reachable.reset();
    unreachable.reset();
    qnova_lib::reporter().flushAll();
    const std::string destroyed = destroying.release().second;
    EXPECT_EQ(destroyed.find("when the producer closed"), std::string::npos) << destroyed;

    EXPECT_EQ(cluster.readUntil("delivered", expected.back().value), expected);
    const std::string unsent = "KafkaProducer: 6 messages for topic queued not delivered when the producer closed\n";
    ASSERT_GE(err.size(), unsent.size()) << err;
    EXPECT_EQ(err.substr(err.size() - unsent.size()), unsent) << err;
    EXPECT_EQ(err.find("topic delivered not delivered"), std::string::npos) << err;
}
