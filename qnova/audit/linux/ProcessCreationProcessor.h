#pragma once
// Turns one process record of the ring buffer into a "Process_Creation" event.
// Stateless; runs inside the ring-buffer callback on the audit thread.

#include "dto/EventDto.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

class ProcessCreationProcessor {
public:
    // Trusts nothing in the record: argc is clamped to 0..64, texts are bounded
    // by their fields, file names with invalid UTF-8 are repaired and arguments
    // with unprintable bytes are kept with those bytes escaped.
    dto::EventDto CreateQnovaEvent(const ProcessCreationMap& record, LinuxSysUtils& utils);
};

}  // namespace qnova_audit
