#pragma once
// Makes one event from one raw ring-buffer record: copies what its processor
// reads out of the ring into a value of its type and hands it to the processor
// of its kind. A new factory per record; runs inside the ring-buffer callback
// on the audit thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dto/EventDto.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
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
        copyRecord(record, data);
        return createEvent<Processor, Record>(record);
    }

    template <typename Processor, typename Record>
    dto::EventDto createEvent(const Record& record) {
        LinuxSysUtils utils;
        return Processor{}.CreateQnovaEvent(record, utils);
    }

private:
    template <typename Record>
    static void copyRecord(Record& record, const void* data) {
        std::memcpy(&record, data, sizeof record);
    }

    // Its processor reads the argument slots below argc only. Copying all 64
    // slots moved 270356 bytes per record, most of them never written by the
    // probe (a fork record has no arguments), for about a tenth of the audit
    // thread's time; the slots left out stay unset and are never read.
    static void copyRecord(ProcessCreationMap& record, const void* data) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::memcpy(&record, bytes, offsetof(ProcessCreationMap, argsBuffer));
        std::memcpy(&record.argc, bytes + offsetof(ProcessCreationMap, argc), sizeof record.argc);
        const auto slots = static_cast<std::size_t>(std::clamp<std::int32_t>(record.argc, 0, ARGC_MAX));
        std::memcpy(record.argsBuffer, bytes + offsetof(ProcessCreationMap, argsBuffer),
                    slots * sizeof record.argsBuffer[0]);
    }
};

}  // namespace qnova_audit
