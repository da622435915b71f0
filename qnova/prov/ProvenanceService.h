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
#include "qnova/prov/EventNode.h"
#include "qnova/prov/ProcessTable.h"
#include "runtime/IService.h"

namespace qnova_prov {

class ProvenanceService : public IService<dto::EventDto, dto::EventDto> {
public:
    using Chain = std::vector<std::pair<std::uint32_t, std::string>>;

    // Every bound holds against what events claim, not what the host does:
    // a forged or looping parent relation must not grow a chain without end.
    static constexpr std::size_t MAX_ANCESTORS = 128;
    // Processes are never seen to end; the table forgets the least recently used.
    static constexpr std::size_t MAX_PROCESSES = std::size_t{1} << 18;

    ProvenanceService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                      std::size_t maxProcesses = MAX_PROCESSES);
    ~ProvenanceService();

    // Two events per process creation and network connection, in input order,
    // the provenance event before its path event.
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;

private:
    // Stores the creation event's node, with its chain, and returns a copy.
    EventNode handleProcess(const dto::EventDto& event, const ProcessCreationDto::ProcessCreation& created);
    // The parent's chain as it stands now, followed by the parent itself.
    Chain handleParentProcess(const ProcessCreationDto::ProcessCreation& created);
    // The owner's chain followed by the owner; empty when the owner is unknown.
    Chain handleNetworkConnection(const NetworkConnectionDto::NetworkConnection& connection);

    ProcessTable processTree;
};

}  // namespace qnova_prov
