#pragma once
// The provenance service's processes by pid, bounded in nodes and in bytes:
// every creation event seen adds a node, and nothing on the host says when a
// process ends, so past either bound the least recently used node is dropped.
// A node counts as used when it is stored and when it is found. The bytes are
// those of every node still alive, also of one dropped from the table that a
// child's link still holds, so the bound holds for what the process really
// keeps. Owned by the provenance service and touched only on its thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "qnova/prov/EventNode.h"

namespace qnova_prov {

class ProcessTable {
public:
    using NodePtr = std::shared_ptr<const EventNode>;

    // Nodes a chain reads; the links of a node are kept no longer than twice
    // this, so a line of descendants never holds all its ancestors alive.
    static constexpr std::size_t CHAIN_NODES = 128;

    // std::invalid_argument when `capacity` or `byteBudget` is 0.
    ProcessTable(std::size_t capacity, std::size_t byteBudget);
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // The node stored under `pid`, now the most recently used; empty when there is none.
    NodePtr find(std::uint32_t pid);
    // Stores `node` under its pid, linked to `parent` (found beforehand, or
    // empty), replacing what was there, then drops least recently used nodes
    // until both bounds hold again. The new node itself is never dropped.
    NodePtr insert(EventNode node, NodePtr parent);

    std::size_t size() const { return m_index.size(); }
    // What the live nodes and the table's entries take, as counted against the budget.
    std::size_t bytes() const;

private:
    using Order = std::list<std::pair<std::uint32_t, NodePtr>>;

    NodePtr make(EventNode node);
    // A copy of the newest CHAIN_NODES nodes of `node`'s path, stored in its
    // place when the table still holds it.
    NodePtr shortened(const NodePtr& node);
    void evict();

    const std::size_t m_capacity;
    const std::size_t m_byteBudget;
    // Shared with every node's deleter, so a node that outlives the table
    // still gives its bytes back to a count that exists.
    std::shared_ptr<std::size_t> m_nodeBytes = std::make_shared<std::size_t>(0);
    Order m_order;  // most recently used first
    std::unordered_map<std::uint32_t, Order::iterator> m_index;
};

}  // namespace qnova_prov
