/*
 * Reads the effective user id and two environment variables; inCi treats unset, empty, "0" and
 * "false" as not CI, and sourceDir falls back to the current directory.
 */
#include "tests/support/TestEnvironment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qnova_test {

bool isRoot() { return ::geteuid() == 0; }

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

std::string sourceDir() {
    const char* dir = std::getenv("QNOVA_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

}  // namespace qnova_test
