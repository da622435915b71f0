#include "transport/CompactBatch.h"

#include <algorithm>

#include "dto/EventWriter.h"

const std::vector<std::string>& CompactBatch::documents(std::size_t count) {
    count = std::min(count, m_batch.size());
    if (m_documents.size() < count) {
        m_documents.reserve(m_batch.size());
        for (std::size_t i = m_documents.size(); i < count; ++i) {
            m_documents.push_back(dto::EventWriter::compact(m_batch[i]));
        }
    }
    return m_documents;
}
