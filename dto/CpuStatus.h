#pragma once
// Payload of a "cpu_status" event, written inside the event's "host" object.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace CpuStatusDto {

struct CpuStatus {
    double usage;        // busy share of the sampling interval, 0..1
    std::int32_t cores;  // physical cores

    friend bool operator==(const CpuStatus&, const CpuStatus&) = default;
};

void to_json(nlohmann::json& j, const CpuStatus& c);
// A null "usage" (how the writer spells NaN) reads back as NaN.
void from_json(const nlohmann::json& j, CpuStatus& c);

}  // namespace CpuStatusDto
