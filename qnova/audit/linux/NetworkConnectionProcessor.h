#pragma once
// Turns one network record of the ring buffer into a "Network_Connection"
// event with its Community IDs. Stateless; runs inside the ring-buffer
// callback on the audit thread.

#include "dto/EventDto.h"
#include "qnova/audit/linux/bpf/BpfTracing.h"
#include "qnova/lib/utils/LinuxSysUtils.h"

namespace qnova_audit {

class NetworkConnectionProcessor {
public:
    // Seed of every Community ID the agent computes.
    static constexpr int COMMUNITY_ID_SEED = 54313;

    // Throws std::invalid_argument "Incorrect IP Format" for a record of no
    // known IP version (no addresses to hash).
    dto::EventDto CreateQnovaEvent(const NetworkConnectionMap& record, LinuxSysUtils& utils);
};

}  // namespace qnova_audit
