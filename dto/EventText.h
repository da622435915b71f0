#pragma once
// An event's compact document written straight from the record, member by
// member, with no JSON value in between: byte for byte what `to_json` and the
// JSON library's compact serialiser (invalid UTF-8 replaced) give, members in
// the library's key order. EventWriter's common paths go through here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dto/EventDto.h"

namespace dto {

class EventText {
public:
    // Appends the document of `event` to `out`; with `ends`, also where each
    // top-level member's text ends in `out` (the offset of the comma or
    // closing brace after it). Throws std::bad_variant_access as `to_json`
    // does when a label names an alternative the event does not hold.
    static void append(std::string& out, const EventDto& event, std::vector<std::size_t>* ends = nullptr);

    // Appends the document of `variant`, taking the text of every top-level
    // member that it holds equal to `base`'s from `baseText`, the document
    // of `base` with the member ends `append` gave as `baseEnds`.
    static void appendReusing(std::string& out, const EventDto& variant, const EventDto& base,
                              std::string_view baseText, const std::vector<std::size_t>& baseEnds);

    // Roughly the size of the document of `event`, to reserve once.
    static std::size_t sizeHint(const EventDto& event);
};

}  // namespace dto
