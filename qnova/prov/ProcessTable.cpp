#include "qnova/prov/ProcessTable.h"

#include <stdexcept>
#include <vector>

#include "qnova/lib/utils/HeapFootprint.h"

namespace qnova_prov {

namespace {

using qnova_lib::HeapFootprint;

// A list node and a hash node per entry, and about one bucket.
template <typename Order, typename Index>
constexpr std::size_t entryBytes() {
    return HeapFootprint::chunk(2 * sizeof(void*) + sizeof(typename Order::value_type)) +
           HeapFootprint::chunk(sizeof(void*) + sizeof(typename Index::value_type)) + sizeof(void*);
}

std::size_t footprint(const EventNode& node);

// Releasing a node gives its bytes back to the count it shares with the
// table, which it keeps alive: a node may outlive the table that made it.
// The bytes are found again rather than stored, which keeps the deleter, and
// with it every node's control block, small.
struct Release {
    std::shared_ptr<std::size_t> counted;
    void operator()(const EventNode* node) const noexcept {
        *counted -= footprint(*node);
        delete node;
    }
};

// A shared pointer made with a deleter keeps its virtual table pointer, its two
// counts, the pointer and the deleter in a block of its own.
constexpr std::size_t CONTROL_BLOCK_BYTES = HeapFootprint::chunk(3 * sizeof(void*) + sizeof(Release));

// A node never changes once made, so this is the same when it goes.
std::size_t footprint(const EventNode& node) {
    return HeapFootprint::chunk(sizeof(EventNode)) + CONTROL_BLOCK_BYTES + HeapFootprint::of(node.executable) +
           HeapFootprint::of(node.parentExecutable);
}

}  // namespace

ProcessTable::ProcessTable(std::size_t capacity, std::size_t byteBudget)
    : m_capacity(capacity), m_byteBudget(byteBudget) {
    if (capacity == 0) {
        throw std::invalid_argument("process table capacity must be at least 1");
    }
    if (byteBudget == 0) {
        throw std::invalid_argument("process table byte budget must be at least 1");
    }
}

std::size_t ProcessTable::bytes() const {
    return *m_nodeBytes + m_index.size() * entryBytes<Order, decltype(m_index)>();
}

ProcessTable::NodePtr ProcessTable::find(std::uint32_t pid) {
    const auto found = m_index.find(pid);
    if (found == m_index.end()) {
        return nullptr;
    }
    m_order.splice(m_order.begin(), m_order, found->second);
    return found->second->second;
}

ProcessTable::NodePtr ProcessTable::make(EventNode node) {
    auto owned = std::make_unique<const EventNode>(std::move(node));
    // Counted before the shared pointer takes the node: when its control
    // block cannot be allocated, the deleter runs and takes the bytes back.
    *m_nodeBytes += footprint(*owned);
    return NodePtr(owned.release(), Release{m_nodeBytes});
}

ProcessTable::NodePtr ProcessTable::shortened(const NodePtr& node) {
    std::vector<const EventNode*> path;
    for (const EventNode* step = node.get(); step != nullptr && path.size() < CHAIN_NODES; step = step->parent.get()) {
        path.push_back(step);
    }
    NodePtr copy;
    for (auto step = path.rbegin(); step != path.rend(); ++step) {
        EventNode again{(*step)->pid, (*step)->executable, (*step)->parentPid, (*step)->parentExecutable, nullptr,
                        copy ? copy->depth + 1 : 1};
        again.parent = std::move(copy);
        copy = make(std::move(again));
    }
    // The process's later children link to the short copy, which reads the
    // same, so the long path goes once the nodes that hold it go.
    if (const auto found = m_index.find(node->pid); found != m_index.end() && found->second->second == node) {
        found->second->second = copy;
    }
    return copy;
}

ProcessTable::NodePtr ProcessTable::insert(EventNode node, NodePtr parent) {
    if (parent && parent->depth >= 2 * CHAIN_NODES) {
        parent = shortened(parent);
    }
    node.depth = parent ? parent->depth + 1 : 1;
    node.parent = std::move(parent);
    const std::uint32_t pid = node.pid;
    NodePtr made = make(std::move(node));
    if (const auto found = m_index.find(pid); found != m_index.end()) {
        found->second->second = made;
        m_order.splice(m_order.begin(), m_order, found->second);
    } else {
        // Both allocations before the order changes: an entry the index did
        // not know would never be dropped.
        Order added;
        added.emplace_back(pid, made);
        m_index.emplace(pid, added.begin());
        m_order.splice(m_order.begin(), added);
    }
    evict();
    return made;
}

void ProcessTable::evict() {
    // The new node is at the front and the loop stops before it. A dropped
    // node that a child still links to frees nothing yet, but every live node
    // is on the path of one in the table, so dropping enough of them frees it.
    while (m_index.size() > 1 && (m_index.size() > m_capacity || bytes() > m_byteBudget)) {
        m_index.erase(m_order.back().first);
        m_order.pop_back();
    }
}

}  // namespace qnova_prov
