// Fuzz target: a file that a "file_overwrite" listener reads, through the real
// listener over a real file. Whatever the file holds, the listener must give
// a batch (empty for a file it refuses) and let no error escape; the batch it
// gives must be written as the file exporter writes it and read back into the
// same document.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dto/EventDto.h"
#include "dto/EventWriter.h"
#include "fuzz/FuzzChecks.h"
#include "qnova/lib/utils/JsonReader.h"
#include "tests/support/TempDir.h"
#include "transport/FileEventListener.h"

// The listener reads only files that root owns: run as anyone else, it would
// refuse every input and test nothing. CI runs as root.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::geteuid() != 0) {
        std::fputs("fuzz: the file listener target must run as root: the listener reads only files root owns\n",
                   stderr);
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qnova_test::TempDir scratch;
    const std::string path = scratch.write("events.json", std::string(reinterpret_cast<const char*>(data), size));

    // A new listener has delivered no version yet, so it reads this one at once.
    FileEventListener listener(path);
    const std::vector<dto::EventDto> batch = listener.getLogs();

    const std::string written = dto::EventWriter::array(batch);
    const std::string rewritten = dto::EventWriter::array(
        qnova_lib::JsonReader::parse(written).get<std::vector<dto::EventDto>>());
    if (rewritten != written) {
        fuzzFailure("batch document changed on a second write:\n" + written + "\n" + rewritten);
    }
    return 0;
}
