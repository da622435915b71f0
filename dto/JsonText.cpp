#include "dto/JsonText.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace dto {

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

std::uint64_t load(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The high bit of every byte of `word` that is zero. A byte above a zero
// byte may be flagged too (the borrow runs upward), so only the lowest flag
// is exact; that is the only one read.
std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - ONES) & ~word & HIGHS;
}

// Bytes that a JSON string cannot hold as they are.
std::uint64_t escapedBytes(std::uint64_t word) {
    const std::uint64_t control = (word - ONES * 0x20) & ~word & HIGHS;
    return control | zeroBytes(word ^ (ONES * '"')) | zeroBytes(word ^ (ONES * '\\'));
}

// Offset in the word of its lowest flagged byte, the first in memory.
std::size_t firstFlagged(std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
    }
}

bool needsEscape(unsigned char byte) {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
        out.append(escape, sizeof escape);
    }
    }
}

// The text from its first ill-formed sequence on, a byte at a time: rare,
// so plain rather than fast. `text` starts at a character boundary.
void appendRepairing(std::string& out, std::string_view text) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const std::size_t size = text.size();
    std::size_t run = 0;
    std::size_t i = 0;
    const auto flushTo = [&](std::size_t end) { out.append(text.data() + run, end - run); };
    while (i < size) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            if (needsEscape(lead)) {
                flushTo(i);
                appendEscape(out, lead);
                run = i + 1;
            }
            ++i;
            continue;
        }
        // Continuation bytes after the lead, and the range of the first.
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t taken = 1;  // bytes of the sequence found good so far
        while (need > 0 && taken <= need && i + taken < size) {
            const unsigned char next = byte(i + taken);
            if (next < (taken == 1 ? lo : 0x80) || next > (taken == 1 ? hi : 0xBF)) {
                break;
            }
            ++taken;
        }
        if (need > 0 && taken == need + 1) {
            i += taken;
            continue;
        }
        // The good part goes as one replacement; the byte that broke the
        // sequence is read again as the start of the next.
        flushTo(i);
        out += REPLACEMENT;
        i += taken;
        run = i;
    }
    flushTo(size);
}

}  // namespace

void JsonText::appendString(std::string& out, std::string_view text) {
    out += '"';
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // start of the bytes not yet appended
    std::size_t i = 0;
    // Once the first byte past ASCII is met, the rest is checked as UTF-8 in
    // one call; from then on only the bytes to escape stop the scan.
    bool checked = false;
    while (true) {
        std::uint64_t flags = 0;
        while (i + 8 <= size) {
            const std::uint64_t word = load(data + i);
            flags = escapedBytes(word) | (checked ? 0 : (word & HIGHS));
            if (flags != 0) {
                break;
            }
            i += 8;
        }
        if (flags != 0) {
            i += firstFlagged(flags);
        } else {
            while (i < size && !needsEscape(static_cast<unsigned char>(data[i])) &&
                   (checked || static_cast<unsigned char>(data[i]) < 0x80)) {
                ++i;
            }
            if (i == size) {
                break;
            }
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x80) {
            // Everything before is ASCII, so a character starts here.
            if (simdjson::validate_utf8(data + i, size - i)) {
                checked = true;
                continue;
            }
            out.append(data + run, i - run);
            appendRepairing(out, text.substr(i));
            out += '"';
            return;
        }
        out.append(data + run, i - run);
        appendEscape(out, byte);
        run = ++i;
    }
    out.append(data + run, size - run);
    out += '"';
}

void JsonText::appendUnsigned(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void JsonText::appendSigned(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void JsonText::appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The library's own shortest form, so that every number reads the same
    // in a document written either way.
    char digits[64];
    const char* const end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace dto
