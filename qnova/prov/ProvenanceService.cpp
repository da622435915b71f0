#include "qnova/prov/ProvenanceService.h"

#include <variant>

#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/prov/ProvenanceEventFactory.h"

namespace qnova_prov {

namespace {

// Keeps the newest ancestors: the direct parent (or the owner) stays last.
void bound(ProvenanceService::Chain& chain) {
    if (chain.size() > ProvenanceService::MAX_ANCESTORS) {
        chain.erase(chain.begin(),
                    chain.begin() + static_cast<std::ptrdiff_t>(chain.size() - ProvenanceService::MAX_ANCESTORS));
    }
}

void skip(const dto::EventDto& event) {
    qnova_lib::reporter().report("ProvenanceService.payload",
                                 "ProvenanceService: skipped a \"" + event.message +
                                     "\" event whose payload is of another kind");
}

}  // namespace

ProvenanceService::ProvenanceService(std::unique_ptr<IEventListener> listener,
                                     std::unique_ptr<IEventExporter> exporter, std::size_t maxProcesses)
    : IService(std::move(listener), std::move(exporter)), processTree(maxProcesses) {}

ProvenanceService::~ProvenanceService() {
    // The loop uses the table: it must be gone before the table is.
    waitThreadComplete();
}

std::vector<dto::EventDto> ProvenanceService::process(std::vector<dto::EventDto> batch) {
    std::vector<dto::EventDto> output;
    for (const dto::EventDto& event : batch) {
        if (event.message == dto::PROCESSCREATIONLABEL) {
            const auto* created = std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload);
            if (created == nullptr) {
                skip(event);
                continue;
            }
            const EventNode node = handleProcess(event, *created);
            output.push_back(ProvenanceEventFactory::CreateProvEventFromProcess(event, node));
            output.push_back(ProvenanceEventFactory::CreateGraphPathFromProcess(event, node));
        } else if (event.message == dto::NETWORKCONNECTIONLABEL) {
            const auto* connection = std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload);
            if (connection == nullptr) {
                skip(event);
                continue;
            }
            const Chain chain = handleNetworkConnection(*connection);
            output.push_back(ProvenanceEventFactory::CreateProvEventFromNetwork(event, chain));
            output.push_back(ProvenanceEventFactory::CreateGraphPathFromNetwork(event, chain));
        }
    }
    return output;
}

EventNode ProvenanceService::handleProcess(const dto::EventDto& event,
                                           const ProcessCreationDto::ProcessCreation& created) {
    if (created.pid == created.parentPid) {
        // A new thread of a known process: replacing its node would cut the
        // ancestry of every later child and connection of that process.
        if (const EventNode* known = processTree.find(created.pid)) {
            return *known;
        }
    }
    // The parent is looked up before the new node goes in, so that making
    // room in a full table never drops the parent this chain is built from.
    Chain parents = handleParentProcess(created);
    return processTree.insert(created.pid, EventNode{event, std::move(parents)});
}

ProvenanceService::Chain ProvenanceService::handleParentProcess(const ProcessCreationDto::ProcessCreation& created) {
    Chain chain;
    if (const EventNode* parent = processTree.find(created.parentPid)) {
        chain = parent->parents;
    }
    // The parent as the child's own event names it, not as its node recorded it.
    chain.emplace_back(created.parentPid, created.parentExecutable);
    bound(chain);
    return chain;
}

ProvenanceService::Chain ProvenanceService::handleNetworkConnection(
    const NetworkConnectionDto::NetworkConnection& connection) {
    // No process has pid 0 or below: an ownerless connection (-1) must not
    // find a node that a forged creation event stored under 4294967295.
    if (connection.pid <= 0) {
        return {};
    }
    const EventNode* owner = processTree.find(static_cast<std::uint32_t>(connection.pid));
    if (owner == nullptr) {
        return {};
    }
    const auto* process = std::get_if<ProcessCreationDto::ProcessCreation>(&owner->event.payload);
    if (process == nullptr) {
        return {};  // only creation events are stored; kept safe all the same
    }
    Chain chain = owner->parents;
    chain.emplace_back(process->pid, process->executable);
    bound(chain);
    return chain;
}

}  // namespace qnova_prov
