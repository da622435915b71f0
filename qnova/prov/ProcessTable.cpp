#include "qnova/prov/ProcessTable.h"

#include <stdexcept>

namespace qnova_prov {

ProcessTable::ProcessTable(std::size_t capacity) : m_capacity(capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("process table capacity must be at least 1");
    }
}

const EventNode* ProcessTable::find(std::uint32_t pid) {
    const auto found = m_index.find(pid);
    if (found == m_index.end()) {
        return nullptr;
    }
    m_order.splice(m_order.begin(), m_order, found->second);
    return &found->second->second;
}

const EventNode& ProcessTable::insert(std::uint32_t pid, EventNode node) {
    if (const auto found = m_index.find(pid); found != m_index.end()) {
        found->second->second = std::move(node);
        m_order.splice(m_order.begin(), m_order, found->second);
        return found->second->second;
    }
    m_order.emplace_front(pid, std::move(node));
    m_index.emplace(pid, m_order.begin());
    if (m_index.size() > m_capacity) {
        // The new node is at the front, so the one dropped is never it.
        m_index.erase(m_order.back().first);
        m_order.pop_back();
    }
    return m_order.front().second;
}

}  // namespace qnova_prov
