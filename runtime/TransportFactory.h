#pragma once
// Turns a section's configuration into its listener, exporter, metadata stamp
// and timer period. Called on the start-up thread while services are built.

#include <memory>
#include <set>
#include <vector>

#include "config/Config.h"
#include "transport/IEventExporter.h"
#include "transport/IEventListener.h"
#include "transport/QnovaStore.h"
#include "transport/UDPSocketSenders.h"

// Refuses a section whose service would run through an empty listener or
// exporter, before anything of it is built: throws std::invalid_argument
// naming the section and the missing part or the unknown type, e.g.
//   Section "aggregation" has no listener
//   Section "aggregation" names an unknown exporter type "carrier_pigeon"
//   Section "os" names an unknown multiplex member type "sockett"
//   Section "os" names a multiplex exporter with no members
// It also refuses an exporter that would write a file (or an event log's
// directory and extension) that another live exporter already writes:
//   Section "provenance": exporter "file_overwrite" writes /abs/out.json,
//   which is already written by section "aggregation"
// Every service factory calls it first; `needsListener` for the analysis services.
void requireServiceTransports(const config::Config& config, bool needsListener);

// The UDP ports that the "socket" listeners of `sections` (the whole
// configuration) will bind. Start-up makes the agent's UDPSocketSenders of
// them before any section is built: some exporters are built before the
// listeners they feed, and no "socket" exporter may send from such a port.
std::set<int> socketListenerPorts(const std::vector<config::Config>& sections);

// The section's listener; empty when it has none or names an unknown type.
// A "socket" listener takes datagrams only from the senders that `senders`
// records for its port.
std::unique_ptr<IEventListener> getListenerFromConfig(config::Config config,
                                                      const std::shared_ptr<UDPSocketSenders>& senders);
// The section's exporter; empty when it has none or names an unknown type.
// A "socket" exporter records its source address in `senders`.
// An exporter that writes files holds a claim on them until it is destroyed,
// and a second writer is refused as above before anything is built.
std::unique_ptr<IEventExporter> getExporterFromConfig(config::Config config,
                                                      const std::shared_ptr<UDPSocketSenders>& senders);
// "timer_time_seconds" of "additional_config", 0.1 when absent.
double getTimerSecondsFromConfig(config::Config config);
// The metadata stamp of the section's logging and Kafka exporters.
QnovaStore getQnovaStoreFromConfig(config::Config config);
