/*
 * Writes a batch's compact documents lazily and keeps them. `documents` extends the kept prefix up
 * to `count`, storing each document's member ends in parallel; `within` and `documentOf` first
 * call `documents(index + 1)` so event `index` is written, then cut it or reuse its member text.
 */
#include "transport/CompactBatch.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "dto/EventWriter.h"

const std::vector<std::string>& CompactBatch::documents(std::size_t count) {
    // A `count` past the batch end gives every document.
    count = std::min(count, m_batch.size());
    if (m_documents.size() < count) {
        // Reserving for the whole batch spares reallocation when later stretches are appended.
        m_documents.reserve(m_batch.size());
        m_memberEnds.reserve(m_batch.size());
        for (std::size_t i = m_documents.size(); i < count; ++i) {
            dto::EventWriter::Members members = dto::EventWriter::compactMembers(m_batch[i]);
            m_documents.push_back(std::move(members.text));
            // Kept index-for-index with `m_documents`; `documentOf` reads both at the same index.
            m_memberEnds.push_back(std::move(members.ends));
        }
    }
    return m_documents;
}

const std::optional<std::string>& CompactBatch::within(std::size_t index, std::size_t limit) {
    const auto key = std::make_pair(index, limit);
    auto found = m_within.find(key);
    if (found == m_within.end()) {
        // Because `count` is clamped to the batch size, an `index` past the end throws
        // `std::out_of_range` here.
        const std::size_t wholeSize = documents(index + 1).at(index).size();
        // An empty result is kept too, so that limit is not tried again.
        found = m_within.emplace(key, dto::EventWriter::compactWithin(nlohmann::json(m_batch[index]), wholeSize, limit))
                    .first;
    }
    return found->second;
}

std::string CompactBatch::documentOf(std::size_t index, const dto::EventDto& variant) {
    const std::string& document = documents(index + 1).at(index);
    return dto::EventWriter::compactReusing(variant, m_batch[index], document, m_memberEnds[index]);
}
