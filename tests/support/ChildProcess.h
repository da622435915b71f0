#pragma once
// Starting real programs from tests, so the kernel has something to see.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qnova_test {

// Starts argv[0] (a path) with `argv`, its standard output and error to /dev/null;
// std::runtime_error when it cannot be started. The caller waits for it.
pid_t spawnQuiet(const std::vector<std::string>& argv);
// The same for a program whose path is not its argv[0].
pid_t spawnQuiet(const std::string& path, const std::vector<std::string>& argv);
// The same, its standard error to the file `errorPath` (made or emptied), for
// a test that reads what the program said.
pid_t spawnQuiet(const std::string& path, const std::vector<std::string>& argv, const std::string& errorPath);

}  // namespace qnova_test
