/*
 * Checks and repairs UTF-8 one sequence at a time through sequenceLength, which enforces the
 * well-formed byte ranges. repair copies each valid sequence and writes U+FFFD for every byte that
 * starts none. boundaryAtOrBefore backs up over continuation bytes.
 */
#include "qnova/lib/utils/Utf8.h"

#include <cstdint>

namespace qnova_lib {

namespace {

// The three-byte UTF-8 encoding of U+FFFD.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 (Unicode table 3-7).
std::size_t sequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    const std::size_t left = s.size() - i;
    if (b0 < 0x80) {
        return 1;
    }
    const auto cont = [&](std::size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return byte(i + k) >= lo && byte(i + k) <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        // left is tested first, so cont never reads past the end of the text.
        return left >= 2 && cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After E0 the second byte must be A0..BF, which rules out overlongs. After ED it must be
        // 80..9F, which excludes the surrogates.
        const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
        return left >= 3 && cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // After F0 the second byte must be 90..BF, which rules out overlongs. After F4 it must be
        // 80..8F, which stops at U+10FFFF.
        const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    // Lone continuation bytes 80..BF, C0, C1 and F5..FF never start a sequence.
    return 0;
}

}  // namespace

bool Utf8::isValid(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceLength(text, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string Utf8::repair(std::string_view text) {
    if (isValid(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceLength(text, i);
        if (n == 0) {
            // Each bad byte gets its own replacement: C3 28 becomes U+FFFD followed by '('.
            out += REPLACEMENT;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t Utf8::boundaryAtOrBefore(std::string_view text, std::size_t end) {
    if (end >= text.size()) {
        return text.size();
    }
    // A run made only of continuation bytes ends at offset 0.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

}  // namespace qnova_lib
