#include "qnova/lib/utils/JsonReader.h"

namespace qnova_lib {

using json = nlohmann::json;

json JsonReader::parse(std::string_view text) {
    return json::parse(text.begin(), text.end(), nullptr, true, false);
}

json JsonReader::parse(std::istream& in) {
    return json::parse(in, nullptr, true, false);
}

double JsonReader::number(const json& value, bool nullAsNan) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (nullAsNan && value.is_null()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    throwTypeError(value, "number");
}

const json& JsonReader::arrayAt(const json& object, std::string_view key) {
    const json& member = object.at(key);
    if (!member.is_array()) {
        throwTypeError(member, "array");
    }
    return member;
}

const json& JsonReader::objectAt(const json& object, std::string_view key) {
    const json& member = object.at(key);
    if (!member.is_object()) {
        throwTypeError(member, "object");
    }
    return member;
}

void JsonReader::throwTypeError(const json& value, std::string_view expected) {
    throw json::type_error::create(
        302, std::string("type must be ") + std::string(expected) + ", but is " + value.type_name(),
        &value);
}

void JsonReader::throwOutOfRange(const json& value) {
    throw json::out_of_range::create(406, "number out of range for the field: " + value.dump(),
                                     &value);
}

}  // namespace qnova_lib
