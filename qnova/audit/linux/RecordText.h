#pragma once
// Texts of ring-buffer records as event strings. Reserved ring space is not
// cleared, so a field need not hold a terminator: every text is cut at its
// first NUL or at the end of its field or declared length, whichever comes
// first.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qnova_audit {

template <std::size_t N>
std::string_view fieldText(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N));
}

inline std::string_view cutAtNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// `text` with every byte outside printable ASCII written as \xNN: an argument
// with a tab or a non-ASCII byte stays visible to detection rules instead of
// being dropped or passed on raw.
inline std::string escapeUnprintable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto printable = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7e;
    };
    // Sized exactly up front: an argument of control bytes grows fourfold.
    std::size_t size = 0;
    for (const char c : text) {
        size += printable(c) ? 1 : 4;
    }
    std::string out;
    out.reserve(size);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (printable(c)) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace qnova_audit
