#pragma once
// The event document as the JSON library writes and reads it (`to_json` and
// `from_json` through a JSON value), and a side-by-side comparison with the
// codec of dto/, for the differential tests and the fuzz target: the codec
// must give the same text, the same record, or the same error.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"
#include "dto/EventReader.h"
#include "qnova/lib/utils/JsonReader.h"

namespace qnova_test {

// The compact document as the library serialises `to_json`'s value, bad
// UTF-8 replaced.
inline std::string referenceText(const dto::EventDto& event) {
    return nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What one read gave: the record, or the error's kind, id and message.
struct ReadOutcome {
    std::optional<dto::EventDto> record;
    std::string kind;  // the exception's dynamic type
    int id = 0;
    std::string message;
};

template <typename Read>
ReadOutcome outcomeOf(Read&& read, dto::EventDto start) {
    ReadOutcome outcome;
    try {
        read(start);
        outcome.record = std::move(start);
    } catch (const nlohmann::json::exception& e) {
        outcome.kind = typeid(e).name();
        outcome.id = e.id;
        outcome.message = e.what();
    }
    return outcome;
}

// Today's reader: the whole text parsed to a JSON value, then `from_json`
// into `start` as the listener's conversion does.
inline ReadOutcome referenceRead(std::string_view text, dto::EventDto start = {}) {
    return outcomeOf([&](dto::EventDto& e) { qnova_lib::JsonReader::parse(text).get_to(e); }, std::move(start));
}

inline ReadOutcome codecRead(std::string_view text, dto::EventDto start = {}) {
    return outcomeOf([&](dto::EventDto& e) { dto::EventReader::read(text, e); }, std::move(start));
}

// The bit patterns of a record's floating-point fields, set to zero in the
// record: compared apart, NaN (how null reads) equals NaN, and 0.0 differs
// from -0.0.
inline std::vector<std::uint64_t> takeDoubles(dto::EventDto& event) {
    std::vector<std::uint64_t> bits;
    const auto take = [&](double& value) {
        bits.push_back(std::bit_cast<std::uint64_t>(value));
        value = 0.0;
    };
    if (auto* cpu = std::get_if<CpuStatusDto::CpuStatus>(&event.payload)) {
        take(cpu->usage);
    } else if (auto* memory = std::get_if<MemoryStatusDto::MemoryStatus>(&event.payload)) {
        take(memory->usage);
        take(memory->total);
    } else if (auto* wifi = std::get_if<WifiStatusDto::WifiStatus>(&event.payload)) {
        take(wifi->signalStrength);
    }
    return bits;
}

inline bool sameRecord(dto::EventDto a, dto::EventDto b) {
    return takeDoubles(a) == takeDoubles(b) && a == b;
}

inline bool sameOutcome(const ReadOutcome& a, const ReadOutcome& b) {
    if (a.record.has_value() != b.record.has_value()) {
        return false;
    }
    if (a.record) {
        return sameRecord(*a.record, *b.record);
    }
    return a.kind == b.kind && a.id == b.id && a.message == b.message;
}

inline std::string describe(const ReadOutcome& outcome) {
    if (outcome.record) {
        return "record " + referenceText(*outcome.record);
    }
    return "error " + outcome.kind + " " + std::to_string(outcome.id) + ": " + outcome.message;
}

}  // namespace qnova_test
