#pragma once
// Repair of texts that come from outside (file names, command names, SSIDs,
// package texts): the event document must be valid UTF-8, and a writer that
// throws on one bad byte would lose the whole event.

#include <cstddef>
#include <string>
#include <string_view>

namespace qnova_lib {

class Utf8 {
public:
    // True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
    static bool isValid(std::string_view text);
    // `text` with every ill-formed sequence replaced by U+FFFD.
    static std::string repair(std::string_view text);
    // `end`, or the nearest offset before it that starts a character: a text
    // cut there never ends in half a multi-byte character. `end` at or past
    // the text's size gives the size.
    static std::size_t boundaryAtOrBefore(std::string_view text, std::size_t end);
};

}  // namespace qnova_lib
