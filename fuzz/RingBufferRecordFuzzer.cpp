// Fuzz target: the bytes of one ring-buffer record, as the kernel probes leave
// them, through the record factory and processors the ring-buffer callback
// calls (the eBPF objects themselves are not loaded).
//
// Input: byte 0 picks the record (even: process, odd: network), byte 1 is the
// fill that stands for ring space nobody wrote (it is not cleared).
// Network: the record's bytes follow; the fill takes the rest. Process: 20
// header bytes (type, parent pid, pid, uid, argc, host order; the fill takes
// what is missing), then the parent file name, the file name and the argument
// slots in order, each ended by a NUL byte and cut at its field's size. The
// text the input ends in has no terminator: the fill takes the rest of its
// field, so with a fill other than NUL it runs to the field's end. Fields the
// input does not reach are cleared, which keeps every input cheap (the record
// holds 264 KiB of text fields) without losing a case: every slot is read by
// the same code.
//
// The event must be written and read back unchanged: the processors promise
// texts the writer need not repair.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dto/EventDto.h"
#include "dto/EventWriter.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/audit/linux/NetworkConnectionProcessor.h"
#include "qnova/audit/linux/ProcessCreationProcessor.h"
#include "qnova/audit/linux/qnovaEventFactory.h"
#include "qnova/lib/utils/JsonReader.h"

namespace {

using qnova_audit::NetworkConnectionProcessor;
using qnova_audit::ProcessCreationProcessor;
using qnova_audit::qnovaEventFactory;

// The four words before the texts, then argc.
constexpr std::size_t PROCESS_HEADER = offsetof(ProcessCreationMap, parentFilename) + sizeof(std::int32_t);

// Copies the next NUL-ended piece of `rest` into `field` (cut at its size)
// and drops it from `rest`; the last piece leaves the rest of its field to the fill.
template <std::size_t N>
void takeText(std::string_view& rest, char (&field)[N], unsigned char fill) {
    const std::size_t end = rest.find('\0');
    const bool terminated = end != std::string_view::npos;
    const std::size_t length = terminated ? end : rest.size();
    std::memcpy(field, rest.data(), std::min(length, N));
    if (!terminated && length < N) {
        std::memset(field + length, fill, N - length);
    }
    rest.remove_prefix(terminated ? end + 1 : rest.size());
}

dto::EventDto processEvent(std::string_view input, unsigned char fill) {
    // 264 KiB: off the stack of the fuzzer's thread.
    static const auto record = std::make_unique<ProcessCreationMap>();
    std::memset(record.get(), 0, sizeof *record);
    unsigned char header[PROCESS_HEADER];
    std::memset(header, fill, sizeof header);
    std::memcpy(header, input.data(), std::min(input.size(), sizeof header));
    std::memcpy(record.get(), header, offsetof(ProcessCreationMap, parentFilename));
    std::memcpy(&record->argc, header + offsetof(ProcessCreationMap, parentFilename), sizeof record->argc);
    std::string_view rest = input.substr(std::min(input.size(), sizeof header));
    takeText(rest, record->parentFilename, fill);
    takeText(rest, record->filename, fill);
    for (std::size_t slot = 0; slot < ARGC_MAX && !rest.empty(); ++slot) {
        takeText(rest, record->argsBuffer[slot], fill);
    }
    return qnovaEventFactory{}.createEventFromVoid<ProcessCreationProcessor, ProcessCreationMap>(record.get());
}

dto::EventDto networkEvent(std::string_view input, unsigned char fill) {
    NetworkConnectionMap record;
    std::memset(&record, fill, sizeof record);
    std::memcpy(&record, input.data(), std::min(input.size(), sizeof record));
    return qnovaEventFactory{}.createEventFromVoid<NetworkConnectionProcessor, NetworkConnectionMap>(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool network = (data[0] & 1) != 0;
    dto::EventDto event;
    try {
        event = network ? networkEvent(input, data[1]) : processEvent(input, data[1]);
    } catch (const std::invalid_argument&) {
        return 0;  // declared: a network record of no known IP version
    }
    const std::string written = dto::EventWriter::compact(event);
    const dto::EventDto reread = qnova_lib::JsonReader::parse(written).get<dto::EventDto>();
    if (!(reread == event)) {
        fuzzFailure("record event changed by writing and reading it:\n" + written);
    }
    return 0;
}
