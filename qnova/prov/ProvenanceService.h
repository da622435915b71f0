#pragma once
// Service of the "provenance" section: keeps a table of the processes whose
// creation it has seen, with each one's ancestors, and re-emits every process
// creation and network connection with that ancestry attached, each followed
// by its process path ("Graph"). Other events are dropped. Built on the
// start-up thread; process() and the table run on the service's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dto/EventDto.h"
#include "qnova/prov/ProcessTable.h"
#include "runtime/IService.h"

namespace qnova_prov {

class ProvenanceService : public IService<dto::EventDto, dto::EventDto> {
public:
    using Chain = std::vector<std::pair<std::uint32_t, std::string>>;

    // Every bound holds against what events claim, not what the host does:
    // a forged or looping parent relation must not grow a chain without end.
    static constexpr std::size_t MAX_ANCESTORS = ProcessTable::CHAIN_NODES;
    // Processes are never seen to end; the table forgets the least recently
    // used past either bound. 2^18 typical nodes (254 bytes each) would take
    // 67 MB, so the byte budget binds first, at about 200,000 of them.
    static constexpr std::size_t MAX_PROCESSES = std::size_t{1} << 18;
    static constexpr std::size_t MAX_TABLE_BYTES = std::size_t{48} << 20;
    // The kernel's limit for a path (PATH_MAX): a longer executable name in an
    // event is cut to it before the table keeps it.
    static constexpr std::size_t MAX_PATH_BYTES = 4096;

    ProvenanceService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                      std::size_t maxProcesses = MAX_PROCESSES, std::size_t maxTableBytes = MAX_TABLE_BYTES);
    ~ProvenanceService();

    // Two events per process creation and network connection, in input order,
    // the provenance event before its path event.
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;

private:
    // Stores the creation event's node, linked to its parent's, and returns it.
    ProcessTable::NodePtr handleProcess(const ProcessCreationDto::ProcessCreation& created);
    // The owner's chain followed by the owner; empty when the owner is unknown.
    Chain handleNetworkConnection(const NetworkConnectionDto::NetworkConnection& connection);

    ProcessTable processTree;
};

}  // namespace qnova_prov
