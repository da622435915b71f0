#pragma once
// A process record as read from the ring, without a copy: its fixed fields,
// and views of its texts that point into the ring's memory. The ring hands
// that memory back to the kernel when the ring-buffer callback returns, so a
// view is valid only inside the callback: copy what must outlive it. Read on
// the audit thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qnova/audit/linux/bpf/BpfTracing.h"

namespace qnova_audit {

struct ProcessRecordView {
    std::uint32_t pPid = 0;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string_view parentFilename;
    std::string_view filename;
    std::array<std::string_view, ARGC_MAX> args{};  // the first argc are the arguments
    std::size_t argc = 0;
    std::uint32_t flags = 0;    // PARENT_FILENAME_CUT ... ARGS_SHED
    std::uint64_t cutArgs = 0;  // bit i: args[i] is the head of a longer argument, maybe empty

    // Checks the header against `size` first, then every length against the
    // bytes that remain, before it reads any text. std::invalid_argument
    // naming what is wrong for a record that is not exactly what its header
    // declares (a text said to be cut must fill its slot).
    static ProcessRecordView read(const void* data, std::size_t size);
};

}  // namespace qnova_audit
