#pragma once
// Starting real programs from tests, so the kernel has something to see.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qnova_test {

// Starts argv[0] (a path) with `argv`, its standard output to /dev/null;
// std::runtime_error when it cannot be started. The caller waits for it.
pid_t spawnQuiet(const std::vector<std::string>& argv);

}  // namespace qnova_test
