// Entry point of the agent: runs from its own directory, reads the
// configuration the command line names, builds and starts every service.

#include <string>
#include <vector>

#include "app/Startup.h"
#include "qnova/lib/utils/Diagnostics.h"

int main(int argc, char** argv) {
    setAuditConfigurationIfWindows();
    if (!changeWorkingDirectory(getExecutableDirectory())) {
        qnova_lib::reporter().report("startup", "Failed: qNova setup stage failed");
        return 1;
    }
    // A program may be started with no argument at all, not even its name.
    const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
    const auto configPath = configPathFromArguments(arguments);
    if (!configPath) {
        qnova_lib::reporter().report("startup", "Usage: qnova-agent [-c|--config <configuration file>]");
        return 1;
    }
    try {
        runQnova(*configPath);
    } catch (const std::exception& e) {
        // Services built so far were never started: nothing runs to stop.
        endFailedStartup(e);
    }
}
