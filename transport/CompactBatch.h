#pragma once
// The compact event documents of one batch, written on first use and kept,
// so that the members of a multiplex exporter that send the compact document
// as it is (UDP datagrams, stream lines) serialise a batch once between them.
// Written a stretch at a time as a sender asks, so the first datagrams can
// leave (and the receiver start) before the last events are written. Lives
// for one export call on its service's thread; refers to the batch.

#include <cstddef>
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

private:
    const std::vector<dto::EventDto>& m_batch;
    std::vector<std::string> m_documents;
};
