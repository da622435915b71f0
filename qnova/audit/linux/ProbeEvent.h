#pragma once
// The part of every kernel-probe event that does not come from its record:
// label, time of processing (records carry no time) and kernel identification.

#include <string>

#include "dto/EventDto.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

inline dto::EventDto makeProbeEvent(const std::string& message, LinuxSysUtils& utils) {
    dto::EventDto event;
    event.message = message;
    event.timestamp = utils.getTimeStamp();
    const utsname& os = utils.getOsInfo();
    event.osType = os.sysname;
    event.osVersion = os.release;
    return event;
}

}  // namespace qnova_audit
