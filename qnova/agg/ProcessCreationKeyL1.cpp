/*
 * Key of process-creation events built from the executable, the parent executable and the argument
 * list; operator== and hashValue use the same three fields, so equal keys always hash alike.
 */
#include "qnova/agg/ProcessCreationKeyL1.h"

#include <stdexcept>
#include <variant>

namespace qnova_agg {

ProcessCreationKeyL1::ProcessCreationKeyL1(const std::shared_ptr<dto::EventDto>& event) {
    if (event->message != dto::PROCESSCREATIONLABEL) {
        throw std::invalid_argument("Entry must be of type ProcessCreation");
    }
    const auto& process = std::get<ProcessCreationDto::ProcessCreation>(event->payload);
    executable = process.executable;
    parentExecutable = process.parentExecutable;
    args = process.args;
}

bool ProcessCreationKeyL1::operator==(const ProcessCreationKeyL1& other) const {
    return executable == other.executable && args == other.args && parentExecutable == other.parentExecutable;
}

std::shared_ptr<dto::EventDto> ProcessCreationKeyL1::maskValues(std::shared_ptr<dto::EventDto> event) const {
    return std::make_shared<dto::EventDto>(*event);
}

std::size_t ProcessCreationKeyL1::hashValue() const {
    const std::hash<std::string> h;
    // An XOR of field hashes ignores argument order, while operator== compares args in order, so
    // keys that differ only in that order share a hash yet stay unequal.
    std::size_t value = h(parentExecutable) ^ h(executable);
    for (const std::string& arg : args) {
        value ^= h(arg);
    }
    return value;
}

}  // namespace qnova_agg
