#include "transport/UDPSocketEventExporter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qnova/lib/utils/Diagnostics.h"

namespace {

// Events written and sent per step: the receiver starts on the first
// datagrams while the rest of a burst is still being written, and each step
// is one or two sendmmsg calls.
constexpr std::size_t STEP = 256;

}  // namespace

UDPSocketEventExporter::UDPSocketEventExporter(int port, std::shared_ptr<UDPSocketSenders> senders)
    : m_socket(port, false, std::move(senders)) {}

void UDPSocketEventExporter::exportData(std::vector<dto::EventDto> batch) {
    CompactBatch compact(batch);
    exportCompact(compact);
}

void UDPSocketEventExporter::exportCompact(CompactBatch& batch) {
    const std::string key = "udp exporter " + std::to_string(m_socket.port()) + " size";
    std::vector<std::string_view> views;
    for (std::size_t first = 0; first < batch.size(); first += STEP) {
        const std::size_t last = std::min(batch.size(), first + STEP);
        const std::vector<std::string>& documents = batch.documents(last);
        views.clear();
        for (std::size_t i = first; i < last; ++i) {
            if (documents[i].size() <= UDPSocket::MAX_PAYLOAD) {
                views.emplace_back(documents[i]);
                continue;
            }
            // The shared document stays whole for the other members (event
            // logs keep the whole event); only the datagram is cut.
            const std::optional<std::string>& within = batch.within(i, UDPSocket::MAX_PAYLOAD);
            const std::string port = std::to_string(m_socket.port());
            if (within) {
                ++m_cut;
                views.emplace_back(*within);
                qnova_lib::reporter().report(key, "UDP exporter to port " + port + ": an event of " +
                                                      std::to_string(documents[i].size()) +
                                                      " bytes was cut to fit one datagram (" + std::to_string(m_cut) +
                                                      " events cut since the exporter started)");
            } else {
                ++m_tooLarge;
                qnova_lib::reporter().report(key + " lost", "UDP exporter to port " + port + ": an event of " +
                                                                std::to_string(documents[i].size()) +
                                                                " bytes does not fit one datagram even cut, not sent (" +
                                                                std::to_string(m_tooLarge) +
                                                                " events since the exporter started)");
            }
        }
        m_socket.send(views.data(), views.size());
    }
}
