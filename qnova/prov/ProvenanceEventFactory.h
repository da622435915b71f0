#pragma once
// Builds the provenance service's output events: a process creation or
// network connection with its ancestry attached, and the process path that
// follows it. Stateless; called on the provenance service's thread.

#include "dto/EventDto.h"
#include "qnova/prov/ChainBudget.h"

namespace qnova_prov {

class ProvenanceEventFactory {
public:
    using Chain = ChainBudget::Chain;

    // Each throws std::invalid_argument when `event` does not carry the payload
    // the operation reads (a process creation or a network connection).

    // The two that repeat the input take it and the chain by value: the
    // service moves both in, so command lines and chains of tens of
    // kilobytes are not copied once more per event.

    // The creation event again, "Provenance_Data", with the new process's chain.
    static dto::EventDto CreateProvEventFromProcess(dto::EventDto event, Chain chain);
    // "Graph": the chain's executables, oldest first, then the new process's.
    static dto::EventDto CreateGraphPathFromProcess(const dto::EventDto& event, const Chain& chain);
    // The connection again, "Provenance_Data", with the owner's chain (owner last).
    static dto::EventDto CreateProvEventFromNetwork(dto::EventDto event, Chain chain);
    // "Graph": the chain's executables, then the connection as a traffic node.
    static dto::EventDto CreateGraphPathFromNetwork(const dto::EventDto& event, const Chain& chain);
};

}  // namespace qnova_prov
