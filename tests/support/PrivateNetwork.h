#pragma once
// A network namespace of the calling thread's own, for tests that change the
// network (addresses, firewall rules, queueing) without touching the host's.

#include <string>
#include <vector>

namespace qnova_test {

// Moves the calling thread, and only it, into a network namespace of its own
// with its loopback up; what it changes there stays there. Fails the test
// (gtest assertions) when it cannot.
void enterPrivateNetwork();

// Runs each command in the calling thread's network namespace; all must succeed.
void runAll(const std::vector<std::string>& commands);

}  // namespace qnova_test
