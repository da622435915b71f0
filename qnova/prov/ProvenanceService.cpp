#include "qnova/prov/ProvenanceService.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "qnova/lib/utils/CutMark.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/Utf8.h"
#include "qnova/prov/ProvenanceEventFactory.h"

namespace qnova_prov {

namespace {

// A text from a datagram, no longer than the kernel would ever report it. A
// path the kernel already cut carries the cut mark and may be unlinked, which
// can take it past the bound: it is cut again on a character boundary, and
// keeps the cut mark and the unlinked mark, so it still says what it is.
std::string kept(const std::string& path) {
    if (path.size() <= ProvenanceService::MAX_PATH_BYTES) {
        return path;
    }
    std::string_view head = path;
    std::string_view tail;
    if (head.ends_with(qnova_lib::UNLINKED_MARK)) {
        tail = qnova_lib::UNLINKED_MARK;
        head.remove_suffix(qnova_lib::UNLINKED_MARK.size());
    }
    if (head.ends_with(qnova_lib::CUT_MARK)) {
        head.remove_suffix(qnova_lib::CUT_MARK.size());
    }
    const std::size_t room = ProvenanceService::MAX_PATH_BYTES - qnova_lib::CUT_MARK.size() - tail.size();
    std::string text(head.substr(0, qnova_lib::Utf8::boundaryAtOrBefore(head, room)));
    text += qnova_lib::CUT_MARK;
    text += tail;
    return text;
}

// The pairs a chain reads from `node`'s path of links, newest first turned
// oldest first; with `owner` the node's own process ends the chain. Nodes
// beyond MAX_ANCESTORS pairs are not read.
ProvenanceService::Chain chainOf(const EventNode& node, bool owner) {
    ProvenanceService::Chain chain;
    if (owner) {
        chain.emplace_back(node.pid, node.executable);
    }
    for (const EventNode* step = &node; step != nullptr && chain.size() < ProvenanceService::MAX_ANCESTORS;
         step = step->parent.get()) {
        // The parent as the child's own event named it, not as its node recorded it.
        chain.emplace_back(step->parentPid, step->parentExecutable);
    }
    std::reverse(chain.begin(), chain.end());
    ChainBudget::fit(chain, ProvenanceService::MAX_CHAIN_BYTES);
    return chain;
}

// What the two events made for one input hold in texts, near enough: the
// chain twice (once in each), the input's payload in the provenance event and
// its executable again in the path, and a string object per text.
constexpr std::size_t PER_TEXT = 64;

std::size_t chainBytes(const ProvenanceService::Chain& chain) {
    std::size_t bytes = 0;
    for (const auto& ancestor : chain) {
        bytes += PER_TEXT + ancestor.second.size();
    }
    return bytes;
}

std::size_t payloadBytes(const ProcessCreationDto::ProcessCreation& created) {
    std::size_t bytes = 4 * PER_TEXT + 2 * created.executable.size() + created.parentExecutable.size() +
                        created.userName.size();
    for (const std::string& arg : created.args) {
        bytes += PER_TEXT + arg.size();
    }
    return bytes;
}

std::size_t payloadBytes(const NetworkConnectionDto::NetworkConnection& connection) {
    return 8 * PER_TEXT + connection.sourceIp.size() + connection.destinationIp.size() + connection.transport.size() +
           connection.communityId.size() + connection.altCommunityId.size() + connection.application.size() +
           connection.direction.size();
}

void skip(const dto::EventDto& event) {
    qnova_lib::reporter().report("ProvenanceService.payload",
                                 "ProvenanceService: skipped a \"" + event.message +
                                     "\" event whose payload is of another kind");
}

}  // namespace

ProvenanceService::ProvenanceService(std::unique_ptr<IEventListener> listener,
                                     std::unique_ptr<IEventExporter> exporter, std::size_t maxProcesses,
                                     std::size_t maxTableBytes, std::size_t maxOutputBytes)
    : IService(std::move(listener), std::move(exporter), "qnova-prov"),
      processTree(maxProcesses, maxTableBytes),
      m_maxOutputBytes(maxOutputBytes) {}

ProvenanceService::~ProvenanceService() {
    // The loop uses the table: it must be gone before the table is.
    waitThreadComplete();
}

std::vector<dto::EventDto> ProvenanceService::process(std::vector<dto::EventDto> batch) {
    std::vector<dto::EventDto> output;
    std::size_t outputBytes = 0;
    for (dto::EventDto& event : batch) {
        // Sent before the next pair is made, so the service never holds much
        // more than the bound: one pair is at most two chains within their
        // budget and one input event.
        if (outputBytes >= m_maxOutputBytes && m_exporter) {
            m_exporter->exportData(std::exchange(output, {}));
            outputBytes = 0;
        }
        if (event.message == dto::PROCESSCREATIONLABEL) {
            const auto* created = std::get_if<ProcessCreationDto::ProcessCreation>(&event.payload);
            if (created == nullptr) {
                skip(event);
                continue;
            }
            Chain chain = chainOf(*handleProcess(*created), false);
            outputBytes += 2 * chainBytes(chain) + payloadBytes(*created);
            // The path is made first: the provenance event then takes the
            // input's payload and the chain instead of copies.
            dto::EventDto path = ProvenanceEventFactory::CreateGraphPathFromProcess(event, chain);
            output.push_back(ProvenanceEventFactory::CreateProvEventFromProcess(std::move(event), std::move(chain)));
            output.push_back(std::move(path));
        } else if (event.message == dto::NETWORKCONNECTIONLABEL) {
            const auto* connection = std::get_if<NetworkConnectionDto::NetworkConnection>(&event.payload);
            if (connection == nullptr) {
                skip(event);
                continue;
            }
            Chain chain = handleNetworkConnection(*connection);
            outputBytes += 2 * chainBytes(chain) + payloadBytes(*connection);
            dto::EventDto path = ProvenanceEventFactory::CreateGraphPathFromNetwork(event, chain);
            output.push_back(ProvenanceEventFactory::CreateProvEventFromNetwork(std::move(event), std::move(chain)));
            output.push_back(std::move(path));
        }
    }
    return output;
}

ProcessTable::NodePtr ProvenanceService::handleProcess(const ProcessCreationDto::ProcessCreation& created) {
    if (created.pid == created.parentPid) {
        // A new thread of a known process: replacing its node would cut the
        // ancestry of every later child and connection of that process.
        if (ProcessTable::NodePtr known = processTree.find(created.pid)) {
            return known;
        }
    }
    // Found before the new node goes in, and held by its link: making room in
    // a full table never drops the parent this node's chain is read from.
    ProcessTable::NodePtr parent = processTree.find(created.parentPid);
    return processTree.insert(
        EventNode{created.pid, kept(created.executable), created.parentPid, kept(created.parentExecutable), nullptr, 1},
        std::move(parent));
}

ProvenanceService::Chain ProvenanceService::handleNetworkConnection(
    const NetworkConnectionDto::NetworkConnection& connection) {
    // No process has pid 0 or below: an ownerless connection (-1) must not
    // find a node that a forged creation event stored under 4294967295.
    if (connection.pid <= 0) {
        return {};
    }
    const ProcessTable::NodePtr owner = processTree.find(static_cast<std::uint32_t>(connection.pid));
    if (!owner) {
        return {};
    }
    return chainOf(*owner, true);
}

}  // namespace qnova_prov
