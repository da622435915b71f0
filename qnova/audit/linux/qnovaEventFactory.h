#pragma once
// Makes one event from one raw ring-buffer record: copies the record out of the
// ring into a value of its type and hands it to the processor of its kind. A
// new factory per record; runs inside the ring-buffer callback on the audit thread.

#include <cstring>
#include <type_traits>

#include "dto/EventDto.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

class qnovaEventFactory {
public:
    // `data` must hold at least sizeof(Record) bytes; the caller has checked
    // the record's size against its kind.
    template <typename Processor, typename Record>
    dto::EventDto createEventFromVoid(const void* data) {
        static_assert(std::is_trivially_copyable_v<Record>);
        Record record;  // a process record is 270356 bytes: on the audit thread's stack
        std::memcpy(&record, data, sizeof record);
        return createEvent<Processor, Record>(record);
    }

    template <typename Processor, typename Record>
    dto::EventDto createEvent(const Record& record) {
        LinuxSysUtils utils;
        return Processor{}.CreateQnovaEvent(record, utils);
    }
};

}  // namespace qnova_audit
