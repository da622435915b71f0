#include "transport/UDPSocketEventListener.h"

#include <chrono>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"
#include "transport/JsonErrorReport.h"

namespace {

constexpr std::chrono::seconds BATCH_CAP{3};

}  // namespace

UDPSocketEventListener::UDPSocketEventListener(int port) : m_socket(port, true) {}

std::vector<dto::EventDto> UDPSocketEventListener::getLogs() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const std::string key = "udp listener " + std::to_string(m_socket.port()) + " json";
    std::vector<dto::EventDto>& batch = m_received;
    batch.clear();
    while (Clock::now() - start < BATCH_CAP) {
        const std::optional<std::string_view> text = m_socket.receiveView(start + BATCH_CAP);
        if (!text) {
            break;
        }
        // Read in place: an event is about 800 bytes, and moving it from a
        // temporary costs as much as the rest of the conversion's copying.
        dto::EventDto& event = batch.emplace_back();
        try {
            qnova_lib::JsonReader::parse(*text).get_to(event);
        } catch (const nlohmann::json::exception& e) {
            batch.pop_back();
            reportJsonError(key, e);
        }
    }
    // The batch leaves as it is, and the next one starts with room for as
    // many events: growing a vector moves every event it holds, which cost
    // as much as parsing them, and an idle call leaves no room behind.
    std::vector<dto::EventDto> out = std::exchange(batch, {});
    batch.reserve(out.size());
    return out;
}
