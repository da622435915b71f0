#pragma once
// The pieces of an event document's text, appended straight to one buffer,
// each exactly as the JSON library's compact serialiser spells it: a
// document written from them equals the library's, byte for byte, with no
// JSON tree in between.

#include <cstdint>
#include <string>
#include <string_view>

namespace dto {

class JsonText {
public:
    // `text` as a JSON string, quotes included: '"', '\\' and the control
    // bytes escaped as the library escapes them, and every ill-formed UTF-8
    // sequence replaced by one U+FFFD the way its replacing serialiser does
    // (each maximal part of a sequence that cannot go on, and each byte that
    // cannot start one). Valid runs are copied whole.
    static void appendString(std::string& out, std::string_view text);
    static void appendUnsigned(std::string& out, std::uint64_t value);
    static void appendSigned(std::string& out, std::int64_t value);
    // The shortest text that reads back as `value`; NaN and the infinities
    // as null.
    static void appendDouble(std::string& out, double value);
    static void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
};

}  // namespace dto
