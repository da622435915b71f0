// Fuzz target: one event document, as a UDP datagram or a file element brings
// it. Whatever the reader accepts must be writable, and what the writer makes
// must read back into an event that it writes the same way; anything the
// reader refuses must be refused with the JSON library's own error, the only
// one the listeners catch.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/lib/utils/JsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dto::EventDto event;
    try {
        event = qnova_lib::JsonReader::parse(text).get<dto::EventDto>();
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    checkRewrite(event);
    return 0;
}
