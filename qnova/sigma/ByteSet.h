#pragma once
// The kinds of byte that a text holds, as a quick test before a substring
// search: a text can hold a pattern only if it holds every kind of byte the
// pattern holds. Lowercase letters, digits and the punctuation of paths and
// options each have a kind of their own; the other bytes share the rest.

#include <array>
#include <cstdint>
#include <string_view>

namespace qnova_sigma {

namespace byte_kinds {

constexpr std::array<std::uint64_t, 256> bitsByByte() {
    std::array<std::uint64_t, 256> bits{};
    constexpr std::string_view OWN = "/.-_ \\:=";
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned kind = 44 + byte % 20;  // uppercase letters and the rest share kinds 44-63
        if (byte >= 'a' && byte <= 'z') {
            kind = byte - 'a';
        } else if (byte >= '0' && byte <= '9') {
            kind = 26 + (byte - '0');
        } else if (const auto at = OWN.find(static_cast<char>(byte)); at != std::string_view::npos) {
            kind = 36 + static_cast<unsigned>(at);
        }
        bits[byte] = std::uint64_t{1} << kind;
    }
    return bits;
}

inline constexpr std::array<std::uint64_t, 256> BITS = bitsByByte();

}  // namespace byte_kinds

class ByteSet {
public:
    static ByteSet of(std::string_view text) {
        ByteSet set;
        for (const char c : text) {
            set.m_bits |= byte_kinds::BITS[static_cast<unsigned char>(c)];
        }
        return set;
    }

    bool includes(const ByteSet& other) const { return (m_bits & other.m_bits) == other.m_bits; }

    // For holders that keep many sets in plain storage.
    std::uint64_t bits() const { return m_bits; }
    static ByteSet fromBits(std::uint64_t bits) {
        ByteSet set;
        set.m_bits = bits;
        return set;
    }

private:
    std::uint64_t m_bits = 0;
};

}  // namespace qnova_sigma
