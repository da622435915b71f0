#include "transport/UDPSocketEventListener.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dto/EventReader.h"
#include "transport/JsonErrorReport.h"

namespace {

constexpr std::chrono::seconds IDLE_WAIT{1};

}  // namespace

UDPSocketEventListener::UDPSocketEventListener(int port, std::shared_ptr<UDPSocketSenders> senders)
    : m_socket(port, true, std::move(senders), RECEIVE_BUFFER_BYTES) {}

std::vector<dto::EventDto> UDPSocketEventListener::getLogs() {
    using Clock = std::chrono::steady_clock;
    const std::string key = "udp listener " + std::to_string(m_socket.port()) + " json";
    std::vector<dto::EventDto>& batch = m_received;
    batch.clear();
    // The first datagram is waited for up to the 1 s time-out (also when
    // foreign datagrams keep coming); the batch's time runs from it.
    Clock::time_point deadline = Clock::now() + IDLE_WAIT;
    bool first = true;
    std::size_t bufferBytes = 0;
    while (bufferBytes < BATCH_BUFFER_BYTES) {
        const std::optional<std::string_view> text = m_socket.receiveView(deadline);
        if (!text) {
            break;
        }
        if (first) {
            first = false;
            deadline = Clock::now() + BATCH_TIME;
        }
        bufferBytes += UDPSocket::bufferCost(text->size());
        // Read in place: an event's many texts would otherwise be moved once
        // more from a temporary, which costs as much as the rest of the
        // conversion's copying.
        dto::EventDto& event = batch.emplace_back();
        try {
            dto::EventReader::read(*text, event);
        } catch (const nlohmann::json::exception& e) {
            batch.pop_back();
            reportJsonError(key, e);
        }
    }
    m_socket.reportKernelDrops();
    // The batch leaves as it is, and the next one starts with room for as
    // many events: growing a vector moves every event it holds, which cost
    // as much as parsing them, and an idle call leaves no room behind.
    std::vector<dto::EventDto> out = std::exchange(batch, {});
    batch.reserve(out.size());
    return out;
}
