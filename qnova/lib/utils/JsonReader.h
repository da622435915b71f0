#pragma once
// The one way JSON text enters the agent, and the checked readers of values
// that the JSON library alone would convert silently (true as 1, -1 wrapped to
// 4294967295, 1e20 into an int with undefined behaviour). Failures are the
// JSON library's own exceptions so callers can tell them apart by kind and id:
// a wrong JSON type is type_error 302, a number that does not fit the field is
// out_of_range 406, a missing key is out_of_range 403. The readers of a member
// name its key in the message ("key 'port': type must be number, but is
// string"), as the library does for a missing one: a configuration error
// must say where it is.

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace qnova_lib {

class JsonReader {
public:
    using json = nlohmann::json;

    // Whole-text parses: exceptions on, comments rejected, nothing but white
    // space after the value.
    static json parse(std::string_view text);
    static json parse(std::istream& in);

    // A JSON number that fits T exactly (floats are truncated toward zero).
    // `key`, when given, is named in the error.
    template <typename T>
    static T integer(const json& value, std::string_view key = {});

    template <typename T>
    static T integerAt(const json& object, std::string_view key) {
        return integer<T>(object.at(key), key);
    }

    // A JSON number as a double; with `nullAsNan`, null reads as NaN (the
    // writer turns NaN and infinities into null).
    static double number(const json& value, bool nullAsNan = false, std::string_view key = {});
    static double numberAt(const json& object, std::string_view key, bool nullAsNan = false) {
        return number(object.at(key), nullAsNan, key);
    }

    static std::string textAt(const json& object, std::string_view key);

    // The member `key`, which must be an array (or object): type_error 302 otherwise.
    static const json& arrayAt(const json& object, std::string_view key);
    static const json& objectAt(const json& object, std::string_view key);

    [[noreturn]] static void throwTypeError(const json& value, std::string_view expected,
                                            std::string_view key = {});
    [[noreturn]] static void throwOutOfRange(const json& value, std::string_view key = {});
};

template <typename T>
T JsonReader::integer(const json& value, std::string_view key) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (!std::in_range<T>(u)) {
            throwOutOfRange(value, key);
        }
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto s = value.get<std::int64_t>();
        if (!std::in_range<T>(s)) {
            throwOutOfRange(value, key);
        }
        return static_cast<T>(s);
    }
    if (value.is_number_float()) {
        // Both bounds are exact powers of two in a double: [lo, hi).
        const double lo = Limits::is_signed ? -std::ldexp(1.0, Limits::digits) : 0.0;
        const double hi = std::ldexp(1.0, Limits::digits);
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated >= lo && truncated < hi)) {
            throwOutOfRange(value, key);
        }
        return static_cast<T>(truncated);
    }
    throwTypeError(value, "number", key);
}

}  // namespace qnova_lib
