#include "transport/KafkaProducer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "qnova/lib/utils/Diagnostics.h"

namespace {

struct ConfDeleter {
    void operator()(RdKafka::Conf* conf) const noexcept { delete conf; }
};

// The client's queue drains as brokers acknowledge; 50 waits of 100 ms let a
// burst through a briefly slow broker without stalling a service for long.
constexpr int QUEUE_FULL_RETRIES = 50;
constexpr std::chrono::milliseconds QUEUE_FULL_WAIT{100};
// Delivery reports wait in the client until a poll serves them, each holding
// its message's copy: a second keeps both the count and the memory current.
constexpr std::chrono::seconds POLL_INTERVAL{1};
// The final wait looks at a second stop signal between turns this long.
constexpr std::chrono::milliseconds FLUSH_TURN{50};

// The producers alive. The agent's stop ends the process without destroying
// them, so it reaches them here; the lock is held while it does, so none is
// destroyed meanwhile.
std::mutex& liveMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<KafkaProducer*>& live() {
    static std::vector<KafkaProducer*> producers;
    return producers;
}

bool empty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// The client's error texts can quote a value it was given; a password never
// reaches standard error or an exception message.
std::string redact(std::string text, const std::optional<std::string>& secret) {
    if (empty(secret)) {
        return text;
    }
    for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
        text.replace(at, secret->size(), "***");
    }
    return text;
}

}  // namespace

std::map<std::string, std::string> KafkaProducer::settings(const std::string& bootstrapServers,
                                                           const std::optional<std::string>& user,
                                                           const std::optional<std::string>& password) {
    std::map<std::string, std::string> settings{
        {"bootstrap.servers", bootstrapServers},
        {"compression.codec", "gzip"},
        {"socket.keepalive.enable", "true"},
    };
    if (!empty(user) && !empty(password)) {
        settings.emplace("security.protocol", "SASL_SSL");
        settings.emplace("sasl.mechanisms", "PLAIN");
        settings.emplace("sasl.username", *user);
        settings.emplace("sasl.password", *password);
    }
    return settings;
}

KafkaProducer::KafkaProducer(std::string bootstrapServers, std::optional<std::string> user,
                             std::optional<std::string> password, const std::string& topic,
                             const std::map<std::string, std::string>& clientOverrides)
    : m_topic(topic), m_events(topic), m_deliveries(topic) {
    if (bootstrapServers.empty()) {
        throw std::invalid_argument("Kafka bootstrap servers are empty");
    }
    if (m_topic.empty()) {
        throw std::invalid_argument("Kafka topic is empty");
    }
    if (empty(user) != empty(password)) {
        throw std::invalid_argument("Kafka user and password must both be given or both be empty");
    }
    m_running.store(true);

    std::unique_ptr<RdKafka::Conf, ConfDeleter> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string errstr;
    for (const auto& [name, value] : settings(bootstrapServers, user, password)) {
        if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
            throw std::invalid_argument("Setting RdKafka config param failed: " + redact(errstr, password));
        }
    }
    if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(&m_events), errstr) != RdKafka::Conf::CONF_OK ||
        conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&m_deliveries), errstr) !=
            RdKafka::Conf::CONF_OK ||
        // Only failures are counted: a report per delivered message would
        // hold every message's copy until the next poll.
        conf->set("delivery.report.only.error", "true", errstr) != RdKafka::Conf::CONF_OK) {
        throw std::invalid_argument("Setting RdKafka config param failed: " + errstr);
    }
    for (const auto& [name, value] : clientOverrides) {
        if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
            throw std::invalid_argument("Setting RdKafka config param failed: " + errstr);
        }
    }
    m_producer.reset(RdKafka::Producer::create(conf.get(), errstr));
    conf.reset();
    if (!m_producer) {
        throw std::runtime_error("Failed to create producer: " + redact(errstr, password));
    }
    std::cout << "producer created" << std::endl;
    m_pollThread = std::thread([this] { pollLoop(); });
    std::lock_guard<std::mutex> lock(liveMutex());
    live().push_back(this);
}

KafkaProducer::~KafkaProducer() {
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(liveMutex());
        live().erase(std::find(live().begin(), live().end(), this));
        closed = m_closed.load();
    }
    // Closed by closeAll, the producer has waited and been reported on.
    if (!closed) {
        close();
        m_producer->flush(static_cast<int>(FINAL_FLUSH.count()));
        reportUnsent();
    }
}

void KafkaProducer::closeAll(std::chrono::milliseconds wait) {
    closeAll(std::chrono::steady_clock::now() + wait);
}

void KafkaProducer::closeAll(std::chrono::steady_clock::time_point until,
                             const std::function<bool()>& interrupted) {
    std::lock_guard<std::mutex> lock(liveMutex());
    for (KafkaProducer* producer : live()) {
        producer->close();
    }
    // One wait for all, in short turns: with one broker down every
    // producer's queue waits on it alike, and a producer whose queue has
    // emptied does not keep the others from being looked at.
    for (;;) {
        bool queued = false;
        for (KafkaProducer* producer : live()) {
            if (producer->m_producer->outq_len() <= 0) {
                continue;
            }
            queued = true;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (interrupted && interrupted())) {
                return;
            }
            producer->m_producer->flush(static_cast<int>(std::min(left, FLUSH_TURN).count()));
        }
        if (!queued) {
            return;
        }
    }
}

void KafkaProducer::reportUnsentAll(qnova_lib::Diagnostics& out) {
    std::lock_guard<std::mutex> lock(liveMutex());
    for (KafkaProducer* producer : live()) {
        producer->m_events.silence();
    }
    // The delivery totals said during the final wait are among what is held
    // back; the services go on reporting, and would otherwise follow.
    out.seal();
    for (KafkaProducer* producer : live()) {
        if (const std::optional<std::string> line = producer->unsentLine()) {
            out.writeLast(*line);
        }
    }
}

void KafkaProducer::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.store(false);
    }
    m_wake.notify_all();
    if (m_pollThread.joinable()) {
        m_pollThread.join();
    }
    // Not under m_takingMutex: a produce call waiting for queue room holds
    // it for seconds, and the stop's time is shared by every producer.
    m_closed.store(true);
}

std::optional<std::string> KafkaProducer::unsentLine() {
    std::lock_guard<std::mutex> lock(m_takingMutex);
    const std::uint64_t unsent =
        static_cast<std::uint64_t>(std::max(m_producer->outq_len(), 0)) + m_offeredAfterClose;
    if (unsent == 0) {
        return std::nullopt;
    }
    return "KafkaProducer: " + std::to_string(unsent) + " messages for topic " + m_topic +
           " not delivered when the producer closed";
}

void KafkaProducer::reportUnsent() {
    if (const std::optional<std::string> line = unsentLine()) {
        qnova_lib::reporter().report("kafka " + m_topic, *line);
    }
}

void KafkaProducer::pollLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running.load()) {
        lock.unlock();
        m_producer->poll(0);
        lock.lock();
        m_wake.wait_for(lock, POLL_INTERVAL, [this] { return !m_running.load(); });
    }
}

void KafkaProducer::produce(const std::string& payload, const std::shared_ptr<std::string>& key) {
    produce(payload, key, std::chrono::steady_clock::now() + QUEUE_FULL_RETRIES * QUEUE_FULL_WAIT);
}

void KafkaProducer::produce(const std::string& payload, const std::shared_ptr<std::string>& key,
                            std::chrono::steady_clock::time_point waitUntil) {
    std::lock_guard<std::mutex> lock(m_takingMutex);
    for (;;) {
        if (m_closed.load()) {
            ++m_offeredAfterClose;
            return;
        }
        const RdKafka::ErrorCode result = m_producer->produce(
            m_topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
            const_cast<char*>(payload.data()), payload.size(), key ? key->data() : nullptr,
            key ? key->size() : 0, 0, nullptr);
        if (result == RdKafka::ERR_NO_ERROR) {
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitUntil - std::chrono::steady_clock::now());
        if (result != RdKafka::ERR__QUEUE_FULL || left.count() <= 0) {
            throw std::runtime_error("Error producing message: " + RdKafka::err2str(result));
        }
        m_producer->poll(static_cast<int>(std::min(left, QUEUE_FULL_WAIT).count()));
    }
}

void KafkaProducer::DeliveryReports::dr_cb(RdKafka::Message& message) {
    if (message.err() == RdKafka::ERR_NO_ERROR) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_failed;
    try {
        qnova_lib::reporter().report("kafka " + m_topic + " undelivered",
                                     "KafkaProducer: " + std::to_string(m_failed) + " messages for topic " +
                                         m_topic + " not delivered since the agent started; the last: " +
                                         message.errstr());
    } catch (...) {
        // Called from the client's C code: nothing may unwind through it.
        // The message is counted; the next failure says the total.
    }
}

std::uint64_t KafkaProducer::DeliveryReports::failed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

void KafkaProducer::ClientEvents::silence() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = true;
}

void KafkaProducer::ClientEvents::event_cb(RdKafka::Event& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_silent) {
        return;
    }
    switch (event.type()) {
    case RdKafka::Event::EVENT_ERROR:
        qnova_lib::reporter().report("kafka " + m_topic + " error " + RdKafka::err2str(event.err()),
                                     "Kafka client error (topic " + m_topic + "): " +
                                         RdKafka::err2str(event.err()) + ": " + event.str());
        break;
    case RdKafka::Event::EVENT_LOG:
        // The client's own log lines would otherwise go to standard error
        // unlimited; warnings and worse are kept, the chatter is not.
        if (event.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
            qnova_lib::reporter().report("kafka " + m_topic + " log " + event.fac(),
                                         "Kafka client (topic " + m_topic + "): " + event.fac() + ": " +
                                             event.str());
        }
        break;
    default:
        break;
    }
}
