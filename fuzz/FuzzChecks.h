#pragma once
// What the fuzz targets check, shared by them all. A broken property is
// reported on standard error and aborts the run, which libFuzzer records as a
// crash and saves the input for; exceptions a target does not expect are left
// to escape for the same reason.

#include <cstdlib>
#include <string>
#include <string_view>

#include "dto/EventDto.h"
#include "dto/EventWriter.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/JsonReader.h"

[[noreturn]] inline void fuzzFailure(std::string_view what) {
    qnova_lib::reporter().report("fuzz", what);
    std::abort();
}

// An event the agent holds must survive its own writer and reader: the
// document reads back (the reader's error escapes) into an event written the same way.
inline void checkRewrite(const dto::EventDto& event) {
    const std::string written = dto::EventWriter::compact(event);
    const std::string rewritten =
        dto::EventWriter::compact(qnova_lib::JsonReader::parse(written).get<dto::EventDto>());
    if (rewritten != written) {
        fuzzFailure("event document changed on a second write:\n" + written + "\n" + rewritten);
    }
}
