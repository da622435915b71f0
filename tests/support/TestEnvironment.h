#pragma once
// What the machine offers a test: root rights, the CI flag, the source tree.

#include <string>

#include <gtest/gtest.h>

namespace qnova_test {

bool isRoot();
// True when running under CI (the CI environment variable is set and not "0"/"false").
bool inCi();
// Root of the source tree (tests read their fixtures from tests/data/).
std::string sourceDir();

}  // namespace qnova_test

// Root-only tests fail loudly in CI and are skipped elsewhere.
#define QNOVA_REQUIRE_ROOT()                                                   \
    do {                                                                       \
        if (!::qnova_test::isRoot()) {                                         \
            if (::qnova_test::inCi()) {                                        \
                FAIL() << "this test needs root, and CI must run as root";     \
            }                                                                  \
            GTEST_SKIP() << "needs root";                                      \
        }                                                                      \
    } while (0)
