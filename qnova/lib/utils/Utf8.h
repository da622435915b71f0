#pragma once
// Repair of texts that come from outside (file names, command names, SSIDs,
// package texts): the event document must be valid UTF-8, and a writer that
// throws on one bad byte would lose the whole event.

#include <string>
#include <string_view>

namespace qnova_lib {

class Utf8 {
public:
    // True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
    static bool isValid(std::string_view text);
    // `text` with every ill-formed sequence replaced by U+FFFD.
    static std::string repair(std::string_view text);
};

}  // namespace qnova_lib
