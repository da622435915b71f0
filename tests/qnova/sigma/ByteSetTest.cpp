#include "qnova/sigma/ByteSet.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using qnova_sigma::ByteSet;

// A text must never be ruled out for a pattern it holds, whatever the bytes:
// those that share a kind included.
TEST(ByteSetTest, ATextIncludesEveryPartOfItself) {
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte) {
        everyByte.push_back(static_cast<char>(byte));
    }
    const std::string texts[] = {"/usr/bin/bash", "C:\\Windows\\System32\\cmd.exe", "--output=/tmp/x y",
                                 "caf\xc3\xa9 \x01\x7f", everyByte};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const ByteSet whole = ByteSet::of(text);
        for (std::size_t start = 0; start < text.size(); ++start) {
            for (std::size_t length = 0; start + length <= text.size(); length += 1 + length / 4) {
                ASSERT_TRUE(whole.includes(ByteSet::of(text.substr(start, length)))) << start << "+" << length;
            }
        }
    }
}

TEST(ByteSetTest, ATextWithoutSomeByteOfAPatternRulesItOut) {
    struct Case { const char* text; const char* pattern; bool included; };
    const Case cases[] = {
        {"/usr/bin/grep", "/nc", false},      // no 'c'
        {"/usr/bin/grep", "/bin/", true},
        {"/usr/bin/grep", "/usr/bin/grep", true},
        {"/usr/bin/grep", "", true},
        {"/tmp/a", "/tmp/A", false},          // letters keep their case
        {"x-1", "x_1", false},                // path punctuation has kinds of its own
        {"/bin/sh", "\\sh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
        EXPECT_EQ(c.included, ByteSet::of(c.text).includes(ByteSet::of(c.pattern)));
    }
}

}  // namespace
