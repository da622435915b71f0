/*
 * Checks and builds a section's transports from its parsed configuration. requireServiceTransports
 * validates the listener, the exporter type and the multiplex members. It then checks the files
 * written against claims held by other sections, without taking any. getExporterFromConfig takes
 * those claims before building anything and wraps the exporter so the claims live exactly as long
 * as it. Listeners, exporters and the metadata store are built from the section's variant
 * arguments, and the timer period comes from an optional key.
 */
#include "runtime/TransportFactory.h"

#include <any>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/ClaimedEventExporter.h"
#include "runtime/OutputClaim.h"
#include "transport/FileEventExporter.h"
#include "transport/FileEventListener.h"
#include "transport/FileStreamEventExporter.h"
#include "transport/KafkaEventExporter.h"
#include "transport/Logger.h"
#include "transport/LoggingEventExporter.h"
#include "transport/MultiplexEventExporter.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketEventListener.h"

namespace {

// Type names as they appear in a section's listener or exporter "type" field.
const std::string FILE_OVERWRITE = "file_overwrite";
const std::string SOCKET = "socket";
const std::string FILE_STREAM = "file_stream";
const std::string LOGGING = "logging";
const std::string KAFKA = "kafka";
const std::string MULTIPLEX = "multiplex";

std::string sectionText(const config::Config& config) {
    return "Section \"" + config::Config::getStringFromServiceType(config.serviceType) + "\"";
}

// Only the two types getListenerFromConfig can build count as listener types.
bool isListenerType(const std::string& type) {
    return type == FILE_OVERWRITE || type == SOCKET;
}

// The types buildExporter can build; multiplex is not among them and is checked on its own.
bool isMemberType(const std::string& type) {
    return type == FILE_OVERWRITE || type == SOCKET || type == FILE_STREAM || type == LOGGING || type == KAFKA;
}

// One file an exporter writes: its type and its normalised path (the current
// file of an event log stands for its directory and extension).
struct Writer {
    std::string type;
    std::string path;
};

template <typename Args>
void addWriter(const std::string& type, const Args& args, std::vector<Writer>& writers) {
    std::string path;
    if (type == FILE_OVERWRITE) {
        path = std::get<config::FileOverwriteConfig>(args).filename;
    } else if (type == FILE_STREAM) {
        path = std::get<config::FileStreamConfig>(args).folderPath;
    } else if (type == LOGGING) {
        const auto& logging = std::get<config::LoggingStreamConfig>(args);
        path = logging.fileDirectory + "/event_logging." + logging.fileExtension;
    } else {
        return;
    }
    writers.push_back({type, OutputClaim::normalise(path)});
}

std::vector<Writer> writersOf(const config::Config& config) {
    std::vector<Writer> writers;
    // A section without an exporter writes no file, so it has nothing to check or claim.
    if (!config.exporterConfig) {
        return writers;
    }
    const config::ExporterConfig& exporter = *config.exporterConfig;
    // Every member's file is listed, so two members writing one file are caught by the section's
    // own pairwise check.
    if (exporter.type == MULTIPLEX) {
        for (const auto& [type, args] : std::get<config::MultiplexConfig>(exporter.args).exporters) {
            addWriter(type, args, writers);
        }
    } else {
        addWriter(exporter.type, exporter.args, writers);
    }
    return writers;
}

std::string refusalText(const config::Config& config, const Writer& writer) {
    return sectionText(config) + ": exporter \"" + writer.type + "\" writes " + writer.path +
           ", which is already written by ";
}

// Refuses a section whose exporters write one file twice, or a file that an
// exporter of another section already writes. With `claim`, takes the claims.
std::vector<OutputClaim> checkWriters(const config::Config& config, bool claim) {
    const std::vector<Writer> writers = writersOf(config);
    // Compares each writer with every earlier one. Example: members writing "out.json" and
    // "./out.json" normalise to the same path, and the second is refused.
    for (std::size_t i = 0; i < writers.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (writers[j].path == writers[i].path) {
                throw std::invalid_argument(refusalText(config, writers[i]) + "another exporter of this section");
            }
        }
    }
    std::vector<OutputClaim> claims;
    for (const Writer& writer : writers) {
        // This text is what a later section's refusal names after "already written by".
        const std::string owner = "section \"" + config::Config::getStringFromServiceType(config.serviceType) + "\"";
        if (claim) {
            // The claim constructor throws on a path already held. Claims taken earlier in this
            // loop are then destroyed with the vector, so a refused section holds nothing.
            claims.emplace_back(writer.path, owner, refusalText(config, writer));
        } else if (const auto holder = OutputClaim::holder(writer.path)) {
            throw std::invalid_argument(refusalText(config, writer) + *holder);
        }
    }
    return claims;
}

// One single-sink exporter, top level or multiplex member alike; null for a
// type not in the table.
template <typename Args>
std::unique_ptr<IEventExporter> buildExporter(const std::string& type, const Args& args,
                                              const config::Config& config,
                                              const std::shared_ptr<UDPSocketSenders>& senders) {
    // The argument variant is read as the type's own config; a mismatched variant makes std::get
    // throw bad_variant_access.
    if (type == FILE_OVERWRITE) {
        return std::make_unique<FileEventExporter>(std::get<config::FileOverwriteConfig>(args).filename);
    }
    if (type == SOCKET) {
        return std::make_unique<UDPSocketEventExporter>(std::get<config::SocketConfig>(args).port, senders);
    }
    if (type == FILE_STREAM) {
        return std::make_unique<FileStreamEventExporter>(std::get<config::FileStreamConfig>(args).folderPath);
    }
    if (type == LOGGING) {
        const auto& logging = std::get<config::LoggingStreamConfig>(args);
        // Logging and kafka exporters each get a store built from the section's metadata.
        QnovaStore store = getQnovaStoreFromConfig(config);
        auto logger = std::make_shared<Logger>(logging.maxSizeKB, logging.maxLogFiles, logging.fileDirectory,
                                               logging.fileExtension);
        return std::make_unique<LoggingEventExporter>(std::move(logger), std::move(store));
    }
    if (type == KAFKA) {
        const auto& kafka = std::get<config::KafkaConfig>(args);
        QnovaStore store = getQnovaStoreFromConfig(config);
        return std::make_unique<KafkaEventExporter>(kafka.bootstrapServers, std::optional<std::string>(kafka.user),
                                                    std::optional<std::string>(kafka.password), kafka.topic,
                                                    std::move(store));
    }
    // requireServiceTransports refuses unknown top-level and member types before anything is
    // built.
    return nullptr;
}

}  // namespace

// Validation only: builds nothing and takes no claims. It throws invalid_argument naming the
// section for the first problem found. With needsListener false, the listener is not checked at
// all.
void requireServiceTransports(const config::Config& config, bool needsListener) {
    if (needsListener) {
        if (!config.listenerConfig) {
            throw std::invalid_argument(sectionText(config) + " has no listener");
        }
        if (!isListenerType(config.listenerConfig->type)) {
            throw std::invalid_argument(sectionText(config) + " names an unknown listener type \"" +
                                        config.listenerConfig->type + "\"");
        }
    }
    if (!config.exporterConfig) {
        throw std::invalid_argument(sectionText(config) + " has no exporter");
    }
    const std::string& type = config.exporterConfig->type;
    if (!isMemberType(type) && type != MULTIPLEX) {
        throw std::invalid_argument(sectionText(config) + " names an unknown exporter type \"" + type + "\"");
    }
    if (type == MULTIPLEX) {
        // A member that builds nothing would drop its output without a word.
        // The reader keeps members of known types only and names the others.
        const auto& multiplex = std::get<config::MultiplexConfig>(config.exporterConfig->args);
        if (!multiplex.unknownTypes.empty()) {
            throw std::invalid_argument(sectionText(config) + " names an unknown multiplex member type \"" +
                                        multiplex.unknownTypes.front() + "\"");
        }
        // A multiplex without members would export nothing.
        if (multiplex.exporters.empty()) {
            throw std::invalid_argument(sectionText(config) + " names a multiplex exporter with no members");
        }
    }
    // Run last, so type and member errors are reported before file conflicts.
    checkWriters(config, false);
}

// Each port appears once, however many sections listen on it; only socket listeners contribute.
std::set<int> socketListenerPorts(const std::vector<config::Config>& sections) {
    std::set<int> ports;
    for (const config::Config& section : sections) {
        if (section.listenerConfig && section.listenerConfig->type == SOCKET) {
            ports.insert(std::get<config::SocketConfig>(section.listenerConfig->args).port);
        }
    }
    return ports;
}

std::unique_ptr<IEventListener> getListenerFromConfig(config::Config config,
                                                      const std::shared_ptr<UDPSocketSenders>& senders) {
    // A section without a listener gets null, as does an unknown listener type below.
    if (!config.listenerConfig) {
        return nullptr;
    }
    const config::ListenerConfig& listener = *config.listenerConfig;
    if (listener.type == FILE_OVERWRITE) {
        return std::make_unique<FileEventListener>(std::get<config::FileOverwriteConfig>(listener.args).filename);
    }
    if (listener.type == SOCKET) {
        return std::make_unique<UDPSocketEventListener>(std::get<config::SocketConfig>(listener.args).port, senders);
    }
    return nullptr;
}

std::unique_ptr<IEventExporter> getExporterFromConfig(config::Config config,
                                                      const std::shared_ptr<UDPSocketSenders>& senders) {
    if (!config.exporterConfig) {
        return nullptr;
    }
    // Claimed before anything is built: a refused section opens no file.
    std::vector<OutputClaim> claims = checkWriters(config, true);
    const config::ExporterConfig& exporter = *config.exporterConfig;
    std::unique_ptr<IEventExporter> built;
    // Members are built one by one and held as shared pointers by the multiplex.
    if (exporter.type == MULTIPLEX) {
        std::vector<std::shared_ptr<IEventExporter>> members;
        for (const auto& [type, args] : std::get<config::MultiplexConfig>(exporter.args).exporters) {
            members.push_back(buildExporter(type, args, config, senders));
        }
        built = std::make_unique<MultiplexEventExporter>(std::move(members));
    } else {
        built = buildExporter(exporter.type, exporter.args, config, senders);
    }
    // Exporters writing no file, such as socket or kafka, have no claims and are returned
    // unwrapped. A null result is returned as is, and its claims are released here.
    if (!built || claims.empty()) {
        return built;
    }
    // The claims move into the wrapper, which destroys them only after the exporter they guard.
    return std::make_unique<ClaimedEventExporter>(std::move(claims), std::move(built));
}

double getTimerSecondsFromConfig(config::Config config) {
    if (config.additionalConfig) {
        const auto it = config.additionalConfig->find("timer_time_seconds");
        if (it != config.additionalConfig->end()) {
            // The reader refuses another type in a file; a section built in
            // code still gets the key named rather than a bare bad cast.
            if (const double* seconds = std::any_cast<double>(&it->second)) {
                return *seconds;
            }
            throw std::invalid_argument(sectionText(config) + ": key 'timer_time_seconds': must be a number");
        }
    }
    // Without additional config or the key, the period is 0.1 seconds.
    return 0.1;
}

// Config is taken by value, so moving its metadata out leaves the caller's copy intact.
QnovaStore getQnovaStoreFromConfig(config::Config config) {
    QnovaStore store;
    store.ecsVersion = std::move(config.metadata.ecsVersion);
    store.version = std::move(config.metadata.version);
    store.deviceName = std::move(config.metadata.deviceName);
    store.ip = std::move(config.metadata.ip);
    store.id = std::move(config.metadata.id);
    return store;
}
