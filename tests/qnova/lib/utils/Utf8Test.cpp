/*
 * Tests that Utf8::repair replaces each ill-formed byte with U+FFFD (EF BF BD) and leaves
 * well-formed text, NUL included, as it is. For every case, isValid must hold exactly when repair
 * changes nothing, and it must hold after repair.
 */
#include "qnova/lib/utils/Utf8.h"

#include <gtest/gtest.h>

using qnova_lib::Utf8;

TEST(Utf8Test, RepairsEachIllFormedByte) {
    struct Case {
        std::string in;
        std::string out;
    };
    // An overlong pair and an encoded surrogate get one replacement per byte, not one per
    // sequence.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                          // cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Utf8::repair(c.in), c.out);
        EXPECT_EQ(Utf8::isValid(c.in), c.in == c.out);
        EXPECT_TRUE(Utf8::isValid(Utf8::repair(c.in)));
    }
}
