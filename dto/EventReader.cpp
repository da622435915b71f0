#include "dto/EventReader.h"

#include <nlohmann/json.hpp>

#include "qnova/lib/utils/JsonReader.h"

namespace dto {

void EventReader::read(std::string_view text, EventDto& event) {
    qnova_lib::JsonReader::parse(text).get_to(event);
}

}  // namespace dto
