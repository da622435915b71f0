// Fuzz target: one datagram on a "socket" listener's port, sent over loopback
// to a real bound socket and converted as the UDP listener converts it. The
// datagram's bytes go out whole, NUL bytes included, as a hostile local sender
// would send them. The receiving socket must hand the datagram over, and its
// conversion may fail only with the JSON library's error, the one the
// listener skips a datagram for; an event it yields must survive being
// written and read again.

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/lib/utils/JsonReader.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "transport/PrivilegedPort.h"
#include "transport/UDPSocket.h"

namespace {

// The listening socket takes a fixed port, as configured ports are; several
// fuzzers may run at once, so a busy port means trying another.
UDPSocket bindSomePort() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        try {
            return UDPSocket(ports(random), true);
        } catch (const std::runtime_error&) {
        }
    }
    fuzzFailure("no free UDP port on loopback");
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

// A raw sender aimed as the exporter aims: the first loopback address the
// resolver gives for the port that a datagram socket connects to, from a
// privileged port as the exporter sends, so the listener takes its bytes.
qnova_lib::UniqueFd connectSender(int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    if (::getaddrinfo(nullptr, std::to_string(port).c_str(), &hints, &raw) != 0) {
        fuzzFailure("cannot resolve the loopback port");
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(raw);
    for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        qnova_lib::UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (!fd) {
            continue;
        }
        transport_udp::bindPrivilegedPort(fd.get(), entry->ai_addr, entry->ai_addrlen, {});
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
            return fd;
        }
    }
    fuzzFailure("cannot connect a sender to the loopback port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static UDPSocket receiver = bindSomePort();
    static const qnova_lib::UniqueFd sender = connectSender(receiver.port());

    if (size > 65507) {
        return 0;  // more than one IPv4 datagram carries
    }
    if (::send(sender.get(), data, size, 0) != static_cast<ssize_t>(size)) {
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
