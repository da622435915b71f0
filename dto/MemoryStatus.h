#pragma once
// Payload of a "memory_status" event, written inside the event's "host" object.

#include <nlohmann/json_fwd.hpp>

namespace MemoryStatusDto {

struct MemoryStatus {
    double usage;  // (total - available) / total, 0..1
    double total;  // gigabytes (kB / 1048576)

    friend bool operator==(const MemoryStatus&, const MemoryStatus&) = default;
};

void to_json(nlohmann::json& j, const MemoryStatus& m);
// Null floats (how the writer spells NaN) read back as NaN.
void from_json(const nlohmann::json& j, MemoryStatus& m);

}  // namespace MemoryStatusDto
