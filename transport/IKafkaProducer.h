#pragma once
// Sends one message to the producer's topic. Owners hold the concrete
// producer, so the destructor is protected rather than virtual.

#include <memory>
#include <string>

class IKafkaProducer {
public:
    // Throws std::runtime_error("Error producing message: " and the client's
    // reason) when the client refuses the message. A null key means a message
    // without a key.
    virtual void produce(const std::string& payload, const std::shared_ptr<std::string>& key) = 0;

protected:
    ~IKafkaProducer() = default;
};
