#pragma once
// Turns one process record of the ring buffer into a "Process_Creation" event.
// Stateless; runs inside the ring-buffer callback on the audit thread.

#include "dto/EventDto.h"
#include "qnova/audit/linux/ProcessRecordView.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

class ProcessCreationProcessor {
public:
    // The record's lengths are checked where it is read; here a file name is
    // cut at a NUL it may hold, invalid UTF-8 in it is repaired, and an
    // argument with unprintable bytes is kept with those bytes escaped. A
    // text the probe cut ends with qnova_lib::CUT_MARK; the path of a file no
    // directory holds ends with the kernel's " (deleted)".
    dto::EventDto CreateQnovaEvent(const ProcessRecordView& record, LinuxSysUtils& utils);
};

}  // namespace qnova_audit
