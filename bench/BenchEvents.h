#pragma once
// Events shaped like the ones the audit service emits, for the in-process
// benchmarks: a typical and a large process creation, a network connection,
// and a fixed mix of commands that a Linux server runs in a day (mostly
// routine, a few that detection rules are written for), replayed in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dto/EventDto.h"

namespace qnova_bench {

// A process creation with a handful of short arguments.
dto::EventDto typicalProcessEvent(std::uint32_t pid = 4242, std::uint32_t parentPid = 4000);
// A process creation with `args` arguments of `argBytes` bytes each.
dto::EventDto largeProcessEvent(std::size_t args = 64, std::size_t argBytes = 4096);
// A network connection owned by `pid`; `flow` varies the destination.
dto::EventDto networkEvent(std::int32_t pid, std::uint32_t flow);
// The replayed command mix: one process creation per entry, in a fixed order.
std::vector<dto::EventDto> processMix();

}  // namespace qnova_bench
