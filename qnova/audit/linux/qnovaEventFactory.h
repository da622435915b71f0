#pragma once
// Makes one event from one raw ring-buffer record: reads the record of its
// kind, checked against the bytes the ring handed over, and passes it to the
// processor of that kind. A new factory per record; runs inside the
// ring-buffer callback on the audit thread.

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "dto/EventDto.h"
#include "qnova/audit/linux/ProcessRecordView.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

class qnovaEventFactory {
public:
    // std::invalid_argument when the `size` bytes at `data` are not a record
    // of type `Record`.
    template <typename Processor, typename Record>
    dto::EventDto createEventFromVoid(const void* data, std::size_t size) {
        return createEvent<Processor, Record>(readRecord<Record>(data, size));
    }

    template <typename Processor, typename Record>
    dto::EventDto createEvent(const Record& record) {
        LinuxSysUtils utils;
        return Processor{}.CreateQnovaEvent(record, utils);
    }

private:
    template <typename Record>
    static Record readRecord(const void* data, std::size_t size) {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (size != sizeof(Record)) {
            throw std::invalid_argument("record of " + std::to_string(size) + " bytes, expected " +
                                        std::to_string(sizeof(Record)));
        }
        Record record;
        std::memcpy(&record, data, sizeof record);
        return record;
    }
};

// A process record is read in place: its texts stay in the ring.
template <>
inline ProcessRecordView qnovaEventFactory::readRecord<ProcessRecordView>(const void* data, std::size_t size) {
    return ProcessRecordView::read(data, size);
}

}  // namespace qnova_audit
