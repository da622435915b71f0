#pragma once
// Builds the system-status service from its configuration section ("status").
// Called on the start-up thread.

#include <memory>

#include "config/Config.h"
#include "transport/UDPSocketSenders.h"
#include "qnova/system/SystemService.h"

namespace qnova_system {

// Timer of the section's "timer_time_seconds", the status listener, then the
// section's exporter. std::invalid_argument, before anything is built, when
// the section has no usable exporter.
std::unique_ptr<SystemService> InitSystemService(config::Config config, const std::shared_ptr<UDPSocketSenders>& senders);

}  // namespace qnova_system
