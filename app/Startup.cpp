#include "app/Startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/Manager.h"
#include "config/ConfigParser.h"
#include "qnova/agg/AggregationApp.h"
#include "qnova/audit/linux/AuditService.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/prov/ProvenanceApp.h"
#include "qnova/sigma/SigmaApp.h"
#include "qnova/software/InitSoftwareService.h"
#include "qnova/system/InitSystemService.h"
#include "runtime/HeapPolicy.h"
#include "runtime/TransportFactory.h"
#include "transport/KafkaProducer.h"

std::string getExecutablePath() {
    char buffer[1024];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not say whether it cut the target: a full buffer may be a
    // cut path, which would name another file.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string getExecutableDirectory() {
    const std::string path = getExecutablePath();
    if (path.empty()) {
        return {};
    }
    return std::filesystem::path(path).parent_path().string();
}

bool changeWorkingDirectory(const std::string& directory) {
    return !directory.empty() && ::chdir(directory.c_str()) == 0;
}

void setAuditConfigurationIfWindows() {}

std::optional<std::string> configPathFromArguments(const std::vector<std::string>& arguments) {
    std::string path = "./config.json";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "-c" || arguments[i] == "--config") {
            if (i + 1 == arguments.size()) {
                return std::nullopt;
            }
            path = arguments[++i];
        }
    }
    return path;
}

void requireRootOnlyWritable(const std::string& path, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return;  // a missing file is reported by whoever opens it
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error("Refusing " + what + " writable by users other than root: " + path);
    }
}

void requireRootOnlyWritableRules(const std::string& folder) {
    requireRootOnlyWritable(folder, "rules folder");
    std::error_code error;
    // A folder that cannot be read is reported by the loader, with its own error.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        requireRootOnlyWritable(entry->path().string(), "rule file");
    }
}

namespace {

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void blockStopSignals() {
    const sigset_t signals = stopSignals();
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        throw std::runtime_error("failed to block the stop signals");
    }
}

int waitForStopSignal() {
    const sigset_t signals = stopSignals();
    int signum = 0;
    while (::sigwait(&signals, &signum) != 0) {
    }
    return signum;
}

int takeStopSignal() {
    const sigset_t signals = stopSignals();
    const timespec now{};
    const int signum = ::sigtimedwait(&signals, nullptr, &now);
    return signum > 0 ? signum : 0;
}

void stopAgent(int signum, std::chrono::steady_clock::time_point received) {
    // The unsent counts and the exit get the end of the time; the final
    // wait gets the rest, and a second stop signal ends it.
    KafkaProducer::closeAll(received + STOP_LIMIT - STOP_LAST_WORDS, [] { return takeStopSignal() != 0; });
    // Writes what the reporter holds back, then the unsent totals.
    KafkaProducer::reportUnsentAll();
    // _exit, not exit: exit would run static destructors while the service
    // threads still use what they destroy.
    ::_exit(signum);
}

void startStopThread() {
    try {
        // Detached: nothing joins it. It ends the process itself, and so
        // does a failed start-up, with _exit, while the thread still waits.
        std::thread([] {
            const int signum = waitForStopSignal();
            stopAgent(signum, std::chrono::steady_clock::now());
        }).detach();
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("Failed to start the stop-signal thread: ") + error.what());
    }
}

std::string describeStartupFailure(const std::exception& error) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
        return "Could not parse config file: parse error " + std::to_string(parse->id) + " at byte " +
               std::to_string(parse->byte);
    }
    return error.what();
}

void endFailedStartup(const std::exception& error) {
    // A repeated report held within its window (a Kafka broker that refuses,
    // say) says what went wrong before the failure: written, not dropped
    // with the process. Sealed, so no other thread's report follows the
    // failure's line.
    qnova_lib::reporter().seal();
    qnova_lib::reporter().writeLast(describeStartupFailure(error));
    // _exit, not exit: the stop-signal thread still waits, and a stop signal
    // while exit ran the static destructors would have it walk the Kafka
    // producer list and write through the reporter after both were destroyed.
    ::_exit(1);
}

namespace {

using Type = config::Config::ServiceType;

bool holdsKafkaPassword(const config::Config& section) {
    if (!section.exporterConfig) {
        return false;
    }
    const auto& args = section.exporterConfig->args;
    if (const auto* kafka = std::get_if<config::KafkaConfig>(&args)) {
        return !kafka->password.empty();
    }
    if (const auto* multiplex = std::get_if<config::MultiplexConfig>(&args)) {
        for (const auto& [type, member] : multiplex->exporters) {
            const auto* kafka = std::get_if<config::KafkaConfig>(&member);
            if (kafka != nullptr && !kafka->password.empty()) {
                return true;
            }
        }
    }
    return false;
}

void warnIfSecretReadable(config::ConfigParser& parser, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return;
    }
    for (const Type type : {Type::OS, Type::AGGREGATION, Type::PROVENANCE, Type::SIGMA, Type::METADATA,
                            Type::SOFTWARE, Type::STATUS}) {
        if (parser.hasConfig(type, path) && holdsKafkaPassword(parser.getConfig(type, path))) {
            qnova_lib::reporter().report(
                "startup warning", "Warning: the configuration file holds a Kafka password and is readable by "
                                   "group or others: " + path);
            return;
        }
    }
}

// The loader's own error for an absent section only says "map::at"; the same
// kind of error, at the same step, names the section instead.
config::Config requiredSection(config::ConfigParser& parser, Type type, const std::string& path) {
    if (!parser.hasConfig(type, path)) {
        throw std::out_of_range("Missing configuration section: " + config::Config::getStringFromServiceType(type));
    }
    return parser.getConfig(type, path);
}

template <typename Service>
std::shared_ptr<IService<dto::EventDto, dto::EventDto>> share(std::unique_ptr<Service> service) {
    return std::shared_ptr<IService<dto::EventDto, dto::EventDto>>(std::move(service));
}

}  // namespace

void runQnova(const std::string& configPath) {
    // Before the first thread: the Kafka producers' and the services'. The
    // stop-signal thread then answers a stop at once, even while the kernel
    // programs load.
    blockStopSignals();
    startStopThread();
    if (!setHeapPolicy()) {
        qnova_lib::reporter().report("startup heap", "the allocator refused the agent's heap bounds; "
                                                     "long command lines will cost more to export");
    }
    // Every question of trust is settled before anything is built, so a
    // refused file never gets as far as loading the kernel programs.
    requireRootOnlyWritable(configPath, "configuration file");
    config::ConfigParser parser;
    if (parser.hasConfig(Type::SIGMA, configPath)) {
        requireRootOnlyWritableRules(qnova_sigma::RULES_FOLDER);
    }
    warnIfSecretReadable(parser, configPath);
    std::vector<config::Config> sections;
    for (const Type type : {Type::OS, Type::AGGREGATION, Type::PROVENANCE, Type::SIGMA, Type::SOFTWARE, Type::STATUS}) {
        if (parser.hasConfig(type, configPath)) {
            sections.push_back(parser.getConfig(type, configPath));
        }
    }
    // Exporters and listeners meet through this table: each "socket"
    // exporter records the address it sends from, and each listener takes
    // datagrams from the exporters to its port only. The provenance listener
    // is built before the audit exporter that feeds it, so listeners learn
    // their senders as they run; once every service is built the table is
    // complete, and a listener with one sender connects to it.
    const auto senders = std::make_shared<UDPSocketSenders>(socketListenerPorts(sections));

    auto provenance =
        qnova_prov::initProvenanceApp(requiredSection(parser, Type::PROVENANCE, configPath), senders);
    auto audit = qnova_audit::initAuditApp(requiredSection(parser, Type::OS, configPath), senders);
    auto aggregation =
        qnova_agg::initAggregationApp(requiredSection(parser, Type::AGGREGATION, configPath), senders);

    Manager::OptionalServices services;
    if (parser.hasConfig(Type::SIGMA, configPath)) {
        services.push_back(share(
            qnova_sigma::initSigmaApp(parser.getConfig(Type::SIGMA, configPath), senders, qnova_sigma::RULES_FOLDER)));
    }
    if (parser.hasConfig(Type::SOFTWARE, configPath)) {
        services.push_back(
            share(qnova_software::initSoftwareService(parser.getConfig(Type::SOFTWARE, configPath), senders)));
    }
    if (parser.hasConfig(Type::STATUS, configPath)) {
        services.push_back(share(qnova_system::InitSystemService(parser.getConfig(Type::STATUS, configPath), senders)));
    }
    senders->complete();

    Manager manager(std::move(audit), std::move(aggregation), std::move(provenance), services);
    manager.start();
    // The stop-signal thread ends the process; this thread only waits.
    for (;;) {
        ::pause();
    }
}
