/*
 * Tests JsonReader's checked conversions of nlohmann::json values: integer<T> for 32-bit signed
 * and unsigned targets, number with an optional null allowance, and a strict parse. The read
 * helper turns each conversion attempt into an Outcome, so one table can state what both target
 * types do with each input text.
 */
#include "qnova/lib/utils/JsonReader.h"

#include <gtest/gtest.h>

using qnova_lib::JsonReader;
using json = nlohmann::json;

namespace {

// Value means the conversion returned; the other two name which nlohmann exception it threw.
enum class Outcome { Value, TypeError, OutOfRange };

// Assigns to out only when the conversion returns, so a failed read leaves the caller's variable
// as it was; each caught exception is also checked for the id this test expects of it.
template <typename T>
Outcome read(const json& value, T& out) {
    try {
        out = JsonReader::integer<T>(value);
        return Outcome::Value;
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
        return Outcome::TypeError;
    } catch (const json::out_of_range& e) {
        EXPECT_EQ(e.id, 406);
        return Outcome::OutOfRange;
    }
}

}  // namespace

TEST(JsonReaderTest, IntegersAreRangeChecked) {
    struct Case {
        const char* text;
        Outcome u32;
        Outcome i32;
    };
    // Values on both sides of each range: 4294967295 fits only u32, while -1 and -2147483648 fit
    // only i32; 1e20 is out of range for both, 3.7 is accepted, and non-numbers are type errors.
    const Case cases[] = {
        {"0", Outcome::Value, Outcome::Value},
        {"4294967295", Outcome::Value, Outcome::OutOfRange},
        {"4294967296", Outcome::OutOfRange, Outcome::OutOfRange},
        {"-1", Outcome::OutOfRange, Outcome::Value},
        {"-2147483648", Outcome::OutOfRange, Outcome::Value},
        {"-2147483649", Outcome::OutOfRange, Outcome::OutOfRange},
        {"2147483647", Outcome::Value, Outcome::Value},
        {"1e20", Outcome::OutOfRange, Outcome::OutOfRange},
        {"-1e20", Outcome::OutOfRange, Outcome::OutOfRange},
        {"3.7", Outcome::Value, Outcome::Value},
        {"true", Outcome::TypeError, Outcome::TypeError},
        {"null", Outcome::TypeError, Outcome::TypeError},
        {"\"7\"", Outcome::TypeError, Outcome::TypeError},
        {"[1]", Outcome::TypeError, Outcome::TypeError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json value = json::parse(c.text);
        std::uint32_t u = 0;
        std::int32_t i = 0;
        EXPECT_EQ(read(value, u), c.u32);
        EXPECT_EQ(read(value, i), c.i32);
    }
    // 3.7 converts to 3: the fraction is dropped, not rounded.
    std::uint32_t truncated = 0;
    read(json::parse("3.7"), truncated);
    EXPECT_EQ(truncated, 3u);
}

TEST(JsonReaderTest, NumbersAcceptNullOnlyWhenAsked) {
    EXPECT_DOUBLE_EQ(JsonReader::number(json(0.25)), 0.25);
    EXPECT_TRUE(std::isnan(JsonReader::number(json(nullptr), true)));
    EXPECT_THROW(JsonReader::number(json(nullptr)), json::type_error);
    EXPECT_THROW(JsonReader::number(json(true), true), json::type_error);
}

// Whitespace around a single value is allowed; comments, a second value and empty input all fail.
TEST(JsonReaderTest, ParseRejectsCommentsAndTrailingText) {
    EXPECT_EQ(JsonReader::parse(" {\"a\": 1} \n"), json({{"a", 1}}));
    EXPECT_THROW(JsonReader::parse("{\"a\": 1} // note"), json::parse_error);
    EXPECT_THROW(JsonReader::parse("/* c */ {}"), json::parse_error);
    EXPECT_THROW(JsonReader::parse("{} {}"), json::parse_error);
    EXPECT_THROW(JsonReader::parse(""), json::parse_error);
}
