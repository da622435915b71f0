#pragma once
// A host memory usage record of the common library (not the event payload). Plain value.

#include <nlohmann/json_fwd.hpp>

namespace qnova_lib {

struct MemoryStatus {
    double usage = 0.0;

    friend bool operator==(const MemoryStatus&, const MemoryStatus&) = default;
};

// {"host": {"memory": {"usage": usage}}}; the reader requires a number there.
void to_json(nlohmann::json& j, const MemoryStatus& status);
void from_json(const nlohmann::json& j, MemoryStatus& status);

}  // namespace qnova_lib
