// Linked with the agent's own main into a second agent program. Its one
// object is built before main, so it is destroyed after every static object
// that the agent's run created (the reporter, the Kafka producer list): when
// the agent ends through exit, this destructor runs last and sends the agent
// a stop signal in the window where everything else is gone.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct StopSignalAtExit {
    ~StopSignalAtExit() {
        ::kill(::getpid(), SIGTERM);
        // Time for the stop-signal thread to act on what is destroyed, if
        // it still can: it ends the process early then. Otherwise the exit
        // goes on once the time is up.
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
};

StopSignalAtExit stopSignalAtExit;

}  // namespace
