#pragma once
// The compact event documents of one batch, written on first use and kept,
// so that the members of a multiplex exporter serialise a batch once between
// them: the senders of the document as it is (UDP datagrams, stream lines)
// share it, the datagram senders share each cut form, and the event logs
// take the text of every member their stamp leaves alone from it. Written a
// stretch at a time as a sender asks, so the first datagrams can leave (and
// the receiver start) before the last events are written. Lives for one
// export call on its service's thread; refers to the batch.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/EventDto.h"

class CompactBatch {
public:
    explicit CompactBatch(const std::vector<dto::EventDto>& batch) : m_batch(batch) {}

    const std::vector<dto::EventDto>& events() const { return m_batch; }
    std::size_t size() const { return m_batch.size(); }
    // The documents of the first `count` events (at most size()), in batch
    // order; the reference stays valid while the batch object lives, and
    // only later calls for a larger count append to it.
    const std::vector<std::string>& documents(std::size_t count);
    const std::vector<std::string>& documents() { return documents(m_batch.size()); }

    // The document of event `index` cut to at most `limit` bytes
    // (EventWriter::compactWithin), for an event whose whole document is
    // larger; written once per limit and kept while the batch object lives.
    const std::optional<std::string>& within(std::size_t index, std::size_t limit);

    // The document of `variant`, a copy of event `index` with some fields
    // changed (an exporter's stamp), taking the text of every top-level
    // member the change left equal from the event's document.
    std::string documentOf(std::size_t index, const dto::EventDto& variant);

private:
    const std::vector<dto::EventDto>& m_batch;
    std::vector<std::string> m_documents;
    std::vector<std::vector<std::size_t>> m_memberEnds;  // per document, as EventWriter::Members
    std::map<std::pair<std::size_t, std::size_t>, std::optional<std::string>> m_within;  // by (index, limit)
};
