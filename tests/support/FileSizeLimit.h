#pragma once
// A full disk on demand: RLIMIT_FSIZE makes every write past a file offset
// fail (EFBIG), and a write that crosses it stop short, as a disk that
// fills up does. SIGXFSZ, which the kernel sends with each such failure, is
// ignored meanwhile.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qnova_test {

// Runs `act` with writes past `limit` bytes cut short, then lifts the limit.
// Standard error goes through a pipe meanwhile (a captured file would be
// cut short too); what `act` wrote there is returned.
std::string withFileSizeLimit(off_t limit, const std::function<void()>& act);

// Where a limit stops a batch of lines of `lineSize` bytes each (newline
// included): after `whole` lines and `part` bytes of the next one. The cases
// every writer of lines must survive.
struct CutShort {
    const char* name;
    std::size_t whole;
    std::size_t part;
};
std::vector<CutShort> cutShortCases(std::size_t lineSize);

// What `act` writes to standard error, through a pipe.
std::string stderrThroughPipe(const std::function<void()>& act);

}  // namespace qnova_test
