#pragma once
// Test helper: the bytes of a process record laid out as the probes write it,
// and a way to bend its header into a malformed one.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qnova/audit/linux/bpf/BpfTracing.h"

namespace qnova_test {

struct ProcessRecordFields {
    std::uint32_t pPid = 1;
    std::uint32_t pid = 4242;
    std::uint32_t uid = 0;
    std::string parentFilename = "bash";
    std::string filename = "/bin/echo";
    std::vector<std::string> args;
    std::uint32_t flags = 0;    // PARENT_FILENAME_CUT ...
    std::uint64_t cutArgs = 0;  // bit i: argument i was cut
};

// Header lengths follow the texts; each argument gets its terminator.
inline std::string processRecordBytes(const ProcessRecordFields& fields,
                                      const std::function<void(ProcessCreationMap&)>& bend = {}) {
    std::string args;
    for (const std::string& arg : fields.args) {
        args += arg;
        args.push_back('\0');
    }
    ProcessCreationMap header{};
    header.type = TYPE_PROCESS_CREATION;
    header.pPid = fields.pPid;
    header.pid = fields.pid;
    header.uid = fields.uid;
    header.parentFilenameLength = static_cast<std::uint32_t>(fields.parentFilename.size());
    header.filenameLength = static_cast<std::uint32_t>(fields.filename.size());
    header.argsLength = static_cast<std::uint32_t>(args.size());
    header.argc = static_cast<std::int32_t>(fields.args.size());
    header.flags = fields.flags;
    header.cutArgs = fields.cutArgs;
    if (bend) {
        bend(header);
    }
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes + fields.parentFilename + fields.filename + args;
}

}  // namespace qnova_test
