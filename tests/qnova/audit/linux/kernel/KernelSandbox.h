#pragma once
// Kernel tests load the real probes. They run in a private mount namespace
// with tracefs and a BPF file system of their own at the pin directory, so the
// pinned ring buffer (and the single-instance lock on its directory) never
// touches the host's pins or an agent running beside the tests.

#include <string>

#include <gtest/gtest.h>

namespace qnova_test {

// The first call moves the process into a private mount namespace (it must
// still be single-threaded: the namespace is per thread) and mounts tracefs
// when it is missing. Every call mounts a fresh, empty BPF file system at the
// pin directory. Returns "" or what failed.
std::string enterKernelSandbox();

// Fixture of every kernel test: root is required (fails in CI, skips
// elsewhere), then the sandbox is entered.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace qnova_test
