#pragma once
// One process of the provenance service's process table: its creation event as
// received and its ancestors, oldest first, ending with its direct parent.
// Plain value; lives on the provenance service's thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dto/EventDto.h"

struct EventNode {
    dto::EventDto event;
    // (pid, executable) pairs, the shape of ProvenanceDto::Provenance::parentProcesses.
    std::vector<std::pair<std::uint32_t, std::string>> parents;
};
