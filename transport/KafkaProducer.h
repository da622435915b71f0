#pragma once
// librdkafka producer for one topic: owns the client handle and a thread that
// serves the client's callbacks. produce() is called by the owning service's
// thread; the poll thread only polls. Errors the client meets later (brokers
// down, authentication) come through an event callback to standard error,
// and messages it gives up on (refused by the broker, or expired in its queue
// after message.timeout.ms) through delivery reports, counted and reported as
// a running total. The agent ends its process without destroying its
// producers: closeAll and reportUnsentAll say for all of them at stop what
// their destructors would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <librdkafka/rdkafkacpp.h>

#include "qnova/lib/utils/Diagnostics.h"
#include "transport/IKafkaProducer.h"

class KafkaProducer : public IKafkaProducer {
public:
    // Refuses empty bootstrap servers or topic, and a user without a password
    // or the reverse (std::invalid_argument). Empty (or absent) user and
    // password both mean no authentication. Throws std::invalid_argument
    // "Setting RdKafka config param failed: ..." for a refused setting and
    // std::runtime_error "Failed to create producer: ..." when the client
    // cannot be made. Writes "producer created" to standard output.
    // `clientOverrides` are client settings applied after all others; the
    // agent passes none, tests shorten the client's time-outs with them.
    KafkaProducer(std::string bootstrapServers, std::optional<std::string> user,
                  std::optional<std::string> password, const std::string& topic,
                  const std::map<std::string, std::string>& clientOverrides = {});
    KafkaProducer(const KafkaProducer&) = delete;
    KafkaProducer& operator=(const KafkaProducer&) = delete;

    // Unless closeAll has closed this producer: stops the poll thread at
    // once, waits up to FINAL_FLUSH for queued messages and reports those
    // still unsent.
    ~KafkaProducer();

    // How long a closing producer waits for its queued messages.
    static constexpr std::chrono::milliseconds FINAL_FLUSH{10000};

    // While the client's queue is full it is polled briefly and the message
    // retried a bounded number of times before the message is refused:
    // std::runtime_error "Error producing message: " and the client's reason.
    // Once the producer is closed, a message is not queued but counted as
    // unsent, without an error: the stopping agent says the total last.
    void produce(const std::string& payload, const std::shared_ptr<std::string>& key) override;
    // The same, but a full queue is waited on until `waitUntil` at most; past
    // it the message is tried once and refused at once if there is no room.
    void produce(const std::string& payload, const std::shared_ptr<std::string>& key,
                 std::chrono::steady_clock::time_point waitUntil);

    // Messages the client gave up on after produce() took them, as counted
    // from its delivery reports so far.
    std::uint64_t undeliveredMessages() const { return m_deliveries.failed(); }

    // Closes every producer alive: each stops its poll thread and takes no
    // more messages (a produce call under way that waits for queue room
    // gives up at its next look, without holding the close up), then all
    // wait for their queued messages together until `until`, or until
    // `interrupted` says to stop waiting (asked every few tens of ms).
    static void closeAll(std::chrono::steady_clock::time_point until,
                         const std::function<bool()>& interrupted = {});
    static void closeAll(std::chrono::milliseconds wait = FINAL_FLUSH);
    // For every producer alive, one line of the messages still queued or
    // offered after closing, when there are any. Silences the clients' own
    // reports, writes everything `out` holds back and seals it, so that
    // these are the last lines whatever the other threads still do, and none
    // is folded into another of the same topic. The agent passes its one
    // reporter; a test that goes on afterwards, a reporter of its own.
    static void reportUnsentAll(qnova_lib::Diagnostics& out = qnova_lib::reporter());

    // The client settings for these arguments, applied in key order: three
    // without credentials; with a user and password also SASL_SSL with PLAIN
    // (the client's TLS certificate and host name checks stay at their
    // defaults, which are on).
    static std::map<std::string, std::string> settings(const std::string& bootstrapServers,
                                                       const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password);

private:
    // Reports client errors and warnings (rate-limited); librdkafka calls it
    // from the poll thread and from its own threads.
    class ClientEvents : public RdKafka::EventCb {
    public:
        explicit ClientEvents(std::string topic) : m_topic(std::move(topic)) {}
        void event_cb(RdKafka::Event& event) override;
        // Nothing is reported once this returns: the client's threads go on
        // logging connection failures after its producer's last word.
        void silence();

    private:
        std::string m_topic;
        std::mutex m_mutex;  // held across a report, so silence() waits for it
        bool m_silent = false;
    };

    // Counts the messages whose delivery failed and reports the total
    // (rate-limited). The client calls it from whichever thread polls: the
    // poll thread, the service thread waiting for queue room, the final flush.
    class DeliveryReports : public RdKafka::DeliveryReportCb {
    public:
        explicit DeliveryReports(std::string topic) : m_topic(std::move(topic)) {}
        void dr_cb(RdKafka::Message& message) override;
        std::uint64_t failed() const;

    private:
        std::string m_topic;
        // Held across the report, so that totals reach the reporter in order
        // and the last one said is the largest.
        mutable std::mutex m_mutex;
        std::uint64_t m_failed = 0;
    };

    void pollLoop();
    // Stops the poll thread, so that the client's callbacks are served only
    // by the final wait and nothing they report follows the unsent total;
    // then takes no more messages, once a produce call under way has ended.
    void close();
    void reportUnsent();
    // The unsent report's line, when anything is unsent; waits for a produce
    // call under way, so that what it queued is counted.
    std::optional<std::string> unsentLine();

    std::string m_topic;
    ClientEvents m_events;  // declared before the client that calls it
    DeliveryReports m_deliveries;  // the same
    std::unique_ptr<RdKafka::Producer> m_producer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_running{false};
    std::thread m_pollThread;
    // Held by produce() while it queues. Once m_closed is set, no produce
    // call queues again; the unsent total, read under the lock, then counts
    // the last message queued, so the total said at stop is exact.
    std::mutex m_takingMutex;
    std::atomic<bool> m_closed{false};
    std::uint64_t m_offeredAfterClose = 0;
};
