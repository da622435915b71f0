#include "transport/UDPSocketEventExporter.h"

#include <string>

#include "dto/EventWriter.h"

UDPSocketEventExporter::UDPSocketEventExporter(int port) : m_socket(port, false) {}

void UDPSocketEventExporter::exportData(std::vector<dto::EventDto> batch) {
    std::vector<std::string> datagrams;
    datagrams.reserve(batch.size());
    for (const dto::EventDto& event : batch) {
        datagrams.push_back(dto::EventWriter::compact(event));
    }
    for (const std::string& datagram : datagrams) {
        m_socket.send(datagram);
    }
}
