#pragma once
// The provenance service's processes by pid, bounded: every creation event
// seen adds a node, and nothing on the host says when a process ends, so past
// `capacity` nodes the least recently used one is dropped. A node counts as
// used when it is stored and when it is found. Owned by the provenance
// service and touched only on its thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "qnova/prov/EventNode.h"

namespace qnova_prov {

class ProcessTable {
public:
    // std::invalid_argument when `capacity` is 0.
    explicit ProcessTable(std::size_t capacity);

    // The node stored under `pid`, now the most recently used; nullptr when there is none.
    // Valid until the next insert.
    const EventNode* find(std::uint32_t pid);
    // Stores `node` under `pid`, replacing what was there, and drops the least
    // recently used node when the table would outgrow its capacity.
    const EventNode& insert(std::uint32_t pid, EventNode node);
    std::size_t size() const { return m_index.size(); }

private:
    using Order = std::list<std::pair<std::uint32_t, EventNode>>;

    std::size_t m_capacity;
    Order m_order;  // most recently used first
    std::unordered_map<std::uint32_t, Order::iterator> m_index;
};

}  // namespace qnova_prov
