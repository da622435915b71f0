/*
 * Parses whole JSON texts and reads typed members, raising the library's type_error 302 or
 * out_of_range 406 with the member's key named in the message.
 */
#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

using json = nlohmann::json;

json JsonReader::parse(std::string_view text) {
    // No callback, exceptions enabled, and comments not ignored, so a comment in the text is a
    // parse error.
    return json::parse(text.begin(), text.end(), nullptr, true, false);
}

json JsonReader::parse(std::istream& in) {
    return json::parse(in, nullptr, true, false);
}

namespace {

// "key 'k': " before a message about the member `key`, nothing without one.
std::string naming(std::string_view key) {
    // An empty key adds no prefix, so an error about a bare value reads as the library's own.
    return key.empty() ? std::string() : "key '" + std::string(key) + "': ";
}

}  // namespace

double JsonReader::number(const json& value, bool nullAsNan, std::string_view key) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (nullAsNan && value.is_null()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Booleans and strings end here because is_number excludes them, so true never reads as 1.
    throwTypeError(value, "number", key);
}

std::string JsonReader::textAt(const json& object, std::string_view key) {
    // at throws out_of_range 403 when the member is absent.
    const json& member = object.at(key);
    if (!member.is_string()) {
        throwTypeError(member, "string", key);
    }
    return member.get<std::string>();
}

const json& JsonReader::arrayAt(const json& object, std::string_view key) {
    const json& member = object.at(key);
    if (!member.is_array()) {
        throwTypeError(member, "array", key);
    }
    return member;
}

const json& JsonReader::objectAt(const json& object, std::string_view key) {
    const json& member = object.at(key);
    if (!member.is_object()) {
        throwTypeError(member, "object", key);
    }
    return member;
}

void JsonReader::throwTypeError(const json& value, std::string_view expected, std::string_view key) {
    // With no key, a boolean read as a number gives "type must be number, but is boolean".
    throw json::type_error::create(
        302, naming(key) + "type must be " + std::string(expected) + ", but is " + value.type_name(), &value);
}

void JsonReader::throwOutOfRange(const json& value, std::string_view key) {
    // dump() puts the value itself in the message, for example "key 'port': number out of range
    // for the field: 70000".
    throw json::out_of_range::create(406, naming(key) + "number out of range for the field: " + value.dump(),
                                     &value);
}

}  // namespace qnova_lib
