#pragma once
// A host cpu usage record of the common library (not the event payload). Plain value.

#include <nlohmann/json_fwd.hpp>

namespace qnova_lib {

struct CpuStatus {
    double usage = 0.0;

    friend bool operator==(const CpuStatus&, const CpuStatus&) = default;
};

// {"host": {"cpu": {"usage": usage}}}; the reader requires a number there.
void to_json(nlohmann::json& j, const CpuStatus& status);
void from_json(const nlohmann::json& j, CpuStatus& status);

}  // namespace qnova_lib
