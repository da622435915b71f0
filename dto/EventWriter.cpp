#include "dto/EventWriter.h"

#include <cstddef>

namespace dto {

namespace {

// A buffer this large or smaller stays with its thread between documents.
constexpr std::size_t KEPT_BUFFER_BYTES = std::size_t{2} << 20;

}  // namespace

std::string EventWriter::dump(const nlohmann::json& value, int indent) {
    // The document of a long command line runs to hundreds of kilobytes.
    // Written into a fresh string it would grow by doubling, each step a new
    // block and a copy of all written so far, and blocks this large come as
    // fresh pages from the kernel every time. Written into one buffer per
    // thread that keeps its capacity, a document costs one block of its
    // exact size and one copy. A buffer grown past the bound by a rare huge
    // document is let go, so no thread keeps more than the bound.
    thread_local std::string buffer;
    buffer.clear();
    {
        nlohmann::detail::serializer<nlohmann::json> writer(
            nlohmann::detail::output_adapter<char, std::string>(buffer), ' ',
            nlohmann::json::error_handler_t::replace);
        writer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned int>(indent) : 0U);
    }
    std::string document(buffer);
    if (buffer.capacity() > KEPT_BUFFER_BYTES) {
        std::string().swap(buffer);
    }
    return document;
}

std::string EventWriter::compact(const EventDto& event) {
    return dump(nlohmann::json(event));
}

std::string EventWriter::array(const std::vector<EventDto>& batch, int indent) {
    return dump(nlohmann::json(batch), indent);
}

}  // namespace dto
