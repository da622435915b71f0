#pragma once
// A loopback UDP port for benchmarks that bind a "socket" listener.

namespace qnova_bench {

// A port the kernel says is free on both loopback families, so a listener's
// bind (on whichever loopback address the resolver lists first) succeeds.
int freeLoopbackPort();

}  // namespace qnova_bench
