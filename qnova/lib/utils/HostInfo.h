#pragma once
// Host identification of a record: name, address and operating system. Plain value.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qnova_lib {

struct HostInfo {
    std::string hostname;
    std::string ip;
    std::string osType;
    std::string osVersion;

    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// {"host": {"hostname", "ip", "os": {"type", "version"}}}; the reader takes
// the object that holds "host", every key required.
void to_json(nlohmann::json& j, const HostInfo& info);
void from_json(const nlohmann::json& j, HostInfo& info);

}  // namespace qnova_lib
