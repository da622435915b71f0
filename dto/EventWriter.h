#pragma once
// Every event leaves the agent through here, so that one rule holds for all
// exporters: strings that are not valid UTF-8 (file names, command names,
// SSIDs, package texts are arbitrary bytes) are written with U+FFFD in place of
// each bad byte instead of failing the whole batch.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/EventDto.h"

namespace dto {

class EventWriter {
public:
    // One event as a compact document on one line (no trailing newline):
    // byte for byte the JSON library's compact text of `to_json`'s value,
    // written straight from the record.
    static std::string compact(const EventDto& event);

    // A compact document and where each top-level member's text ends in it
    // (the offset of the comma or closing brace after it), so that the
    // document of a variant of the same value can take its unchanged members'
    // text as it is instead of escaping them again: a long command line
    // costs far more to escape than to compare.
    struct Members {
        std::string text;
        std::vector<std::size_t> ends;
    };
    // The compact document of `event` and its member ends.
    static Members compactMembers(const EventDto& event);
    // The compact document of `variant`, with the text of every top-level
    // member it holds equal to `base`'s taken from `baseText`, the document
    // of `base` whose member ends compactMembers gave as `baseEnds`.
    static std::string compactReusing(const EventDto& variant, const EventDto& base, std::string_view baseText,
                                      const std::vector<std::size_t>& baseEnds);
    // The same for any JSON values: byte for byte the compact document of
    // `document`.
    static Members compactMembers(const nlohmann::json& document);
    // The compact document of `document`, with the text of every top-level
    // member that `base` holds equal taken from `baseText`, the document of
    // `base` whose member ends compactMembers gave as `baseEnds`.
    static std::string compactReusing(const nlohmann::json& document, const nlohmann::json& base,
                                      std::string_view baseText, const std::vector<std::size_t>& baseEnds);

    // The compact document of `event` in at most `limit` bytes, for a
    // carrier that takes no more (a datagram): when the whole document is
    // larger, its longest texts are cut until it fits, the arguments first,
    // then any other text; each cut text keeps its head and ends in
    // qnova_lib::CUT_MARK. Sizes are those of the escaped text, so a text of
    // control bytes (six bytes each once escaped) is cut as far as it needs.
    // Empty when even cutting every long text leaves the document too large.
    static std::optional<std::string> compactWithin(const EventDto& event, std::size_t limit);
    // The same for an event whose whole compact document, `wholeSize` bytes
    // long, is already written, from its JSON value: the whole is not
    // written again.
    static std::optional<std::string> compactWithin(nlohmann::json document, std::size_t wholeSize,
                                                    std::size_t limit);
    // A batch as a JSON array indented by `indent` spaces.
    static std::string array(const std::vector<EventDto>& batch, int indent = 4);
    // Any JSON value under the same UTF-8 rule.
    static std::string dump(const nlohmann::json& value, int indent = -1);
};

}  // namespace dto
