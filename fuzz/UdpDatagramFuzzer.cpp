// Fuzz target: one datagram on a "socket" listener's port, sent over loopback
// to a real bound socket and converted as the UDP listener converts it. The
// datagram's bytes go out whole, NUL bytes included, as a hostile local sender
// would send them. The receiving socket must hand the datagram over, and its
// conversion may fail only with the JSON library's error, the one the
// listener skips a datagram for; an event it yields must survive being
// written and read again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/lib/utils/JsonReader.h"
#include "transport/UDPSocket.h"
#include "transport/UDPSocketSenders.h"

namespace {

// The listening socket takes a fixed port, as configured ports are; several
// fuzzers may run at once, so a busy port means trying another.
UDPSocket bindSomePort(const std::shared_ptr<UDPSocketSenders>& senders) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            return UDPSocket(ports(random), true, senders);
        } catch (const std::runtime_error&) {
        }
    }
    fuzzFailure("no free UDP port on loopback");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The sender is an exporter's socket, recorded as such, so the
    // receiver takes its bytes; they go out as they are, NUL bytes included.
    static const auto senders = std::make_shared<UDPSocketSenders>();
    static UDPSocket receiver = bindSomePort(senders);
    static UDPSocket sender(receiver.port(), false, senders);

    if (size > UDPSocket::MAX_PAYLOAD) {
        return 0;  // more than one IPv4 datagram carries
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (sender.send(&bytes, 1) != 1) {
        fuzzFailure("loopback send failed");
    }
    const std::optional<std::string> text =
        receiver.receive(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (!text) {
        fuzzFailure("the datagram did not arrive");
    }
    dto::EventDto event;
    try {
        event = qnova_lib::JsonReader::parse(*text).get<dto::EventDto>();
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    checkRewrite(event);
    return 0;
}
