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
#include "qnova/prov/ChainBudget.h"
#include "qnova/prov/ProcessTable.h"
#include "runtime/IService.h"

namespace qnova_prov {

class ProvenanceService : public IService<dto::EventDto, dto::EventDto> {
public:
    using Chain = ChainBudget::Chain;

    // Every bound holds against what events claim, not what the host does:
    // a forged or looping parent relation must not grow a chain without end.
    static constexpr std::size_t MAX_ANCESTORS = ProcessTable::CHAIN_NODES;
    // ... and the bytes their executables take together (ChainBudget::fit).
    static constexpr std::size_t MAX_CHAIN_BYTES = ChainBudget::BYTES;
    // Processes are never seen to end; the table forgets the least recently
    // used past either bound. 2^18 typical nodes (254 bytes each) would take
    // 67 MB, so the byte budget binds first, at about 200,000 of them.
    static constexpr std::size_t MAX_PROCESSES = std::size_t{1} << 18;
    static constexpr std::size_t MAX_TABLE_BYTES = std::size_t{48} << 20;
    // The kernel's limit for a path (PATH_MAX): a longer executable name in an
    // event is cut to it before the table keeps it.
    static constexpr std::size_t MAX_PATH_BYTES = 4096;
    // The texts of a batch's output held at once. A batch is bounded in what
    // it received, but each input yields two events with its whole chain, so
    // past this the output made so far is sent before the rest is made. A
    // batch of ordinary events (its 4 MiB, copied once into the provenance
    // events) still leaves in one piece.
    static constexpr std::size_t MAX_OUTPUT_BYTES = std::size_t{8} << 20;

    ProvenanceService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
                      std::size_t maxProcesses = MAX_PROCESSES, std::size_t maxTableBytes = MAX_TABLE_BYTES,
                      std::size_t maxOutputBytes = MAX_OUTPUT_BYTES);
    ~ProvenanceService();

    // Two events per process creation and network connection, in input order,
    // the provenance event before its path event. Once the output made so far
    // holds maxOutputBytes of texts it goes to the exporter at once, and what
    // is returned is the rest; a service without an exporter returns it all.
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override;

private:
    // Stores the creation event's node, linked to its parent's, and returns it.
    ProcessTable::NodePtr handleProcess(const ProcessCreationDto::ProcessCreation& created);
    // The owner's chain followed by the owner; empty when the owner is unknown.
    Chain handleNetworkConnection(const NetworkConnectionDto::NetworkConnection& connection);

    ProcessTable processTree;
    const std::size_t m_maxOutputBytes;
};

}  // namespace qnova_prov
