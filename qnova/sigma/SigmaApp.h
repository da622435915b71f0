#pragma once
// Builds the Sigma service of the "sigma" section. Called once on the
// start-up thread.

#include <memory>
#include <string>

#include "config/Config.h"
#include "transport/UDPSocketSenders.h"
#include "qnova/sigma/SigmaService.h"

namespace qnova_sigma {

// The agent's rules: every regular file of this folder beside the executable
// (the program entry makes that the working directory).
const std::string RULES_FOLDER = "./rules";

// Throws std::invalid_argument, naming the section, when it lacks a listener
// or an exporter or names a type that does not exist; nothing is built then.
// Then builds the listener, the exporter and the rules of `rulesFolder`, whose
// load errors (a missing folder, a file that is no supported rule) leave as
// they come.
std::unique_ptr<SigmaService> initSigmaApp(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders,
                                           const std::string& rulesFolder = RULES_FOLDER);

}  // namespace qnova_sigma
