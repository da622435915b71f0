#include "dto/EventWriter.h"

namespace dto {

std::string EventWriter::dump(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EventWriter::compact(const EventDto& event) {
    return dump(nlohmann::json(event));
}

std::string EventWriter::array(const std::vector<EventDto>& batch, int indent) {
    return dump(nlohmann::json(batch), indent);
}

}  // namespace dto
