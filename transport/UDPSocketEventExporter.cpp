#include "transport/UDPSocketEventExporter.h"

#include <algorithm>

namespace {

// Events written and sent per step: the receiver starts on the first
// datagrams while the rest of a burst is still being written, and each step
// is one or two sendmmsg calls.
constexpr std::size_t STEP = 256;

}  // namespace

UDPSocketEventExporter::UDPSocketEventExporter(int port, const std::set<int>& reservedSourcePorts)
    : m_socket(port, false, reservedSourcePorts) {}

void UDPSocketEventExporter::exportData(std::vector<dto::EventDto> batch) {
    CompactBatch compact(batch);
    exportCompact(compact);
}

void UDPSocketEventExporter::exportCompact(CompactBatch& batch) {
    for (std::size_t first = 0; first < batch.size(); first += STEP) {
        const std::size_t last = std::min(batch.size(), first + STEP);
        const std::vector<std::string>& documents = batch.documents(last);
        m_socket.send(documents.data() + first, last - first);
    }
}
