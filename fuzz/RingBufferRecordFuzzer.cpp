// Fuzz target: the bytes of one ring-buffer record, as the kernel probes leave
// them, through the record factory and processors the ring-buffer callback
// calls (the eBPF objects themselves are not loaded).
//
// Input: byte 0 picks the record (even: process, odd: network), byte 1 is the
// fill that stands for ring space nobody wrote (it is not cleared).
// Network: the record's bytes follow; the fill takes the rest. Process: the
// rest of the input is the record exactly as the ring would hand it over
// (header, then texts), so its declared lengths may or may not fit its size.
//
// A record the reader refuses must be refused with std::invalid_argument; an
// event it makes must be written and read back unchanged: the processors
// promise texts the writer need not repair.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

dto::EventDto processEvent(std::string_view input) {
    return qnovaEventFactory{}.createEventFromVoid<ProcessCreationProcessor, qnova_audit::ProcessRecordView>(
        input.data(), input.size());
}

dto::EventDto networkEvent(std::string_view input, unsigned char fill) {
    NetworkConnectionMap record;
    std::memset(&record, fill, sizeof record);
    std::memcpy(&record, input.data(), std::min(input.size(), sizeof record));
    return qnovaEventFactory{}.createEventFromVoid<NetworkConnectionProcessor, NetworkConnectionMap>(&record,
                                                                                         sizeof record);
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
        event = network ? networkEvent(input, data[1]) : processEvent(input);
    } catch (const std::invalid_argument&) {
        return 0;  // declared: a malformed process record, a network record of no known IP version
    }
    const std::string written = dto::EventWriter::compact(event);
    const dto::EventDto reread = qnova_lib::JsonReader::parse(written).get<dto::EventDto>();
    if (!(reread == event)) {
        fuzzFailure("record event changed by writing and reading it:\n" + written);
    }
    return 0;
}
