/*
 * Tests the transport factory from outside. requireServiceTransports checks a config section
 * before anything is built, getListenerFromConfig and getExporterFromConfig build the transports,
 * and two readers take the timer period and the metadata stamp from a section. Each test builds
 * its sections with the helpers in the anonymous namespace, starting from section's fixed
 * metadata. An exporter that writes a file holds that path against other sections for as long as
 * it lives, so tests keep the first exporter alive while checking a second one, then release it.
 * Socket exporters share one UDPSocketSenders, which records each exporter's source address and
 * can be given ports to keep clear of.
 */
#include "runtime/TransportFactory.h"

#include <any>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/FileEventListener.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketEventListener.h"

using config::Config;
using qnova_test::readFile;
using qnova_test::TempDir;

namespace {

// A section of the given type with five metadata values, which getQnovaStoreFromConfig later
// returns in the same order; listener and exporter stay unset for each test to fill.
Config section(Config::ServiceType type) {
    Config c;
    c.serviceType = type;
    c.metadata = {"8.11.0", "0.0.0", "device", "192.0.2.7", "agent-9"};
    return c;
}

// The default argument is a value-initialised variant, which holds a FileOverwriteConfig; it is
// used for types such as "kafka" that are refused before their arguments matter.
config::ListenerConfig listener(const std::string& type, std::variant<config::FileOverwriteConfig, config::SocketConfig> args = {}) {
    return {type, std::move(args)};
}

config::ExporterConfig fileExporter(const std::string& path) {
    return {"file_overwrite", config::FileOverwriteConfig{path}};
}

config::ExporterConfig streamExporter(const std::string& path) {
    return {"file_stream", config::FileStreamConfig{path}};
}

// The two leading numbers are fixed; tests vary only the directory and the extension, which
// together name the log file, e.g. logs/event_logging.json for the default extension.
config::LoggingStreamConfig logging(const std::string& dir, const std::string& ext = "json") {
    return {1024, 2, dir, ext};
}

// Returns the text of the std::invalid_argument that f throws, or a marker when f returns, so an
// EXPECT_EQ against an expected refusal prints a readable value either way; other exception types
// propagate and fail the test.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no std::invalid_argument)";
}

}  // namespace

TEST(TransportFactoryTest, RefusesASectionWithoutTheTransportsItsServiceNeeds) {
    struct Case {
        const char* name;
        Config config;
        bool needsListener;
        std::string refusal;  // "" when the section is accepted
    };
    // The base case has a socket listener on 9000 and a socket exporter on 9001; every other case
    // copies it and changes one thing, so each refusal follows from that change alone.
    Config complete = section(Config::ServiceType::AGGREGATION);
    complete.listenerConfig = listener("socket", config::SocketConfig{9000});
    complete.exporterConfig = config::ExporterConfig{"socket", config::SocketConfig{9001}};

    Config noListener = complete;
    noListener.listenerConfig.reset();
    Config kafkaListener = complete;
    kafkaListener.listenerConfig = listener("kafka");
    Config noExporter = complete;
    noExporter.exporterConfig.reset();
    Config unknownExporter = complete;
    unknownExporter.exporterConfig->type = "carrier_pigeon";
    // members are built as listed; each name in the second list is refused by that name, and
    // "multiplex" is among the refused names, so a multiplex cannot contain another.
    const auto multiplexOf = [&](std::vector<std::pair<std::string, config::MemberArgs>> members,
                                 std::vector<std::string> unknown) {
        Config c = complete;
        c.exporterConfig = config::ExporterConfig{"multiplex", config::MultiplexConfig{std::move(members), std::move(unknown)}};
        return c;
    };
    // A STATUS section without a listener, checked with needsListener false: the missing listener
    // is accepted, but a missing exporter is still refused.
    Config status = noListener;
    status.serviceType = Config::ServiceType::STATUS;

    const Case cases[] = {
        {"complete", complete, true, ""},
        {"no listener", noListener, true, "Section \"aggregation\" has no listener"},
        {"listener of an exporter's type", kafkaListener, true,
         "Section \"aggregation\" names an unknown listener type \"kafka\""},
        {"no exporter", noExporter, true, "Section \"aggregation\" has no exporter"},
        {"unknown exporter", unknownExporter, true,
         "Section \"aggregation\" names an unknown exporter type \"carrier_pigeon\""},
        {"unknown multiplex member", multiplexOf({{"socket", config::SocketConfig{9002}}}, {"sockett"}), true,
         "Section \"aggregation\" names an unknown multiplex member type \"sockett\""},
        {"multiplex in a multiplex", multiplexOf({{"socket", config::SocketConfig{9002}}}, {"multiplex"}), true,
         "Section \"aggregation\" names an unknown multiplex member type \"multiplex\""},
        {"multiplex without members", multiplexOf({}, {}), true,
         "Section \"aggregation\" names a multiplex exporter with no members"},
        {"a collector needs no listener", status, false, ""},
        {"but an exporter", [&] { Config c = status; c.exporterConfig.reset(); return c; }(), false,
         "Section \"status\" has no exporter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty refusal marks a case that must pass the check.
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(requireServiceTransports(c.config, c.needsListener));
        } else {
            EXPECT_EQ(message([&] { requireServiceTransports(c.config, c.needsListener); }), c.refusal);
        }
    }
}

TEST(TransportFactoryTest, RefusesASecondWriterOfTheSameFile) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    TempDir dir;
    const std::string file = dir.file("out.json");
    struct Case {
        const char* name;
        config::ExporterConfig first, second;
        std::string written;  // the path named in the refusal; "" when both may write
    };
    // Paths are compared after resolving them, so "./sub/../out.json" counts as out.json and
    // "logs/" as "logs"; two event logs in one directory clash only when their extensions match.
    const Case cases[] = {
        {"two overwrite exporters", fileExporter(file), fileExporter(file), file},
        {"overwrite and stream", fileExporter(file), streamExporter(dir.file("./sub/../out.json")), file},
        {"two event logs in one directory", {"logging", logging(dir.file("logs"))},
         {"logging", logging(dir.file("logs/"))}, dir.file("logs/event_logging.json")},
        {"a member of a multiplex",
         fileExporter(file),
         {"multiplex", config::MultiplexConfig{{{"socket", config::SocketConfig{9000}}, {"file_stream", config::FileStreamConfig{file}}}}},
         file},
        {"event logs with other extensions", {"logging", logging(dir.file("logs"), "json")},
         {"logging", logging(dir.file("logs"), "log")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sections have different types because the refusal names the section that already
        // writes the file ("aggregation") and the one that is turned away ("provenance").
        Config first = section(Config::ServiceType::AGGREGATION);
        first.exporterConfig = c.first;
        Config second = section(Config::ServiceType::PROVENANCE);
        second.exporterConfig = c.second;

        // held keeps the first exporter alive; its hold on the file lasts until held is reset
        // below.
        auto held = getExporterFromConfig(first, senders);
        ASSERT_TRUE(held);
        if (c.written.empty()) {
            // needsListener is false because neither section here has a listener.
            EXPECT_NO_THROW(requireServiceTransports(second, false));
            EXPECT_TRUE(getExporterFromConfig(second, senders));
            continue;
        }
        // The path in the refusal is the file the first writer writes, e.g. out.json rather than
        // "./sub/../out.json", and logs/event_logging.json for a logging exporter.
        const std::string expected = " writes " + c.written + ", which is already written by section \"aggregation\"";
        // The up-front check and the build must give the same refusal, so each one on its own
        // keeps the second writer out.
        for (const auto& attempt : {std::function<void()>([&] { requireServiceTransports(second, false); }),
                                    std::function<void()>([&] { getExporterFromConfig(second, senders); })}) {
            const std::string text = message(attempt);
            // rfind with position 0 can only match at the start, so this asserts a prefix.
            EXPECT_EQ(text.rfind("Section \"provenance\": exporter \"", 0), 0u) << text;
            EXPECT_NE(text.find(expected), std::string::npos) << text;
        }
        // Once the first writer is gone, the file is free again.
        held.reset();
        EXPECT_NO_THROW(requireServiceTransports(second, false));
        EXPECT_TRUE(getExporterFromConfig(second, senders));
    }

    // Two members of one multiplex writing one file are refused as well; the message names the
    // second member and the section itself instead of another section.
    const std::string other = dir.file("other.json");
    Config twice = section(Config::ServiceType::SIGMA);
    twice.exporterConfig = config::ExporterConfig{
        "multiplex", config::MultiplexConfig{{{"file_overwrite", config::FileOverwriteConfig{other}},
                                              {"file_stream", config::FileStreamConfig{other}}}}};
    EXPECT_EQ(message([&] { requireServiceTransports(twice, false); }),
              "Section \"sigma\": exporter \"file_stream\" writes " + other +
                  ", which is already written by another exporter of this section");
    EXPECT_THROW(getExporterFromConfig(twice, senders), std::invalid_argument);
    // The refused build must not have created the file.
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(TransportFactoryTest, BuildsTheConfiguredListener) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    TempDir dir;
    Config c = section(Config::ServiceType::PROVENANCE);
    // A missing or unknown listener type gives a null pointer here, not the exception that
    // requireServiceTransports throws.
    EXPECT_EQ(getListenerFromConfig(c, senders), nullptr);
    c.listenerConfig = listener("kafka");
    EXPECT_EQ(getListenerFromConfig(c, senders), nullptr);

    c.listenerConfig = listener("file_overwrite", config::FileOverwriteConfig{dir.file("in.json")});
    EXPECT_NE(dynamic_cast<FileEventListener*>(getListenerFromConfig(c, senders).get()), nullptr);

    // A port the kernel handed out, expected to be free when the listener binds it.
    const int port = transport_test::detail::kernelChosenPort();
    c.listenerConfig = listener("socket", config::SocketConfig{port});
    auto udp = getListenerFromConfig(c, senders);
    ASSERT_NE(dynamic_cast<UDPSocketEventListener*>(udp.get()), nullptr);
    EXPECT_EQ(dynamic_cast<UDPSocketEventListener*>(udp.get())->port(), port);
    // Each call builds anew: a second listener on the port fails its bind.
    EXPECT_THROW(getListenerFromConfig(c, senders), std::runtime_error);

    // Exporters follow the same rule: no config or an unknown type gives null.
    Config noExporter = section(Config::ServiceType::OS);
    EXPECT_EQ(getExporterFromConfig(noExporter, senders), nullptr);
    noExporter.exporterConfig = config::ExporterConfig{"carrier_pigeon", {}};
    EXPECT_EQ(getExporterFromConfig(noExporter, senders), nullptr);
}

// The period is 0.1 s unless additionalConfig holds a timer_time_seconds entry.
TEST(TransportFactoryTest, ReadsTheTimerPeriodAndTheMetadataStamp) {
    struct Case {
        const char* name;
        std::optional<std::unordered_map<std::string, std::any>> additional;
        double seconds;
    };
    const Case cases[] = {
        {"no additional config", std::nullopt, 0.1},
        {"no timer key", std::unordered_map<std::string, std::any>{{"other", std::any(3.0)}}, 0.1},
        {"timer key", std::unordered_map<std::string, std::any>{{"timer_time_seconds", std::any(5.0)}}, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = section(Config::ServiceType::STATUS);
        config.additionalConfig = c.additional;
        EXPECT_EQ(getTimerSecondsFromConfig(config), c.seconds);
    }
    // The file reader refuses a text; one built in code is named as well.
    Config text = section(Config::ServiceType::STATUS);
    // A value of string type stands in for what a config file would give as text; the refusal
    // names both the section and the key.
    text.addAdditionalConfig("timer_time_seconds", std::string("5"));
    try {
        getTimerSecondsFromConfig(text);
        ADD_FAILURE() << "a text accepted as the period";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Section \"status\": key 'timer_time_seconds': must be a number");
    }

    EXPECT_EQ(getQnovaStoreFromConfig(section(Config::ServiceType::OS)),
              (QnovaStore{"8.11.0", "0.0.0", "device", "192.0.2.7", "agent-9"}));
}

// The socket member must deliver the events unchanged, while the logging member writes each event
// stamped with the section's metadata, as one compact JSON line.
TEST(TransportFactoryTest, MultiplexSendsPlainDatagramsAndStampedLogLines) {
    const auto senders = std::make_shared<UDPSocketSenders>();
    TempDir dir;
    auto receiver = transport_test::listenerOnFreePort(senders);
    Config c = section(Config::ServiceType::PROVENANCE);
    c.exporterConfig = config::ExporterConfig{
        "multiplex", config::MultiplexConfig{{{"socket", config::SocketConfig{receiver->port()}},
                                              {"logging", logging(dir.file("logs"))}}}};
    // The check runs before the build, in the same order a service uses.
    requireServiceTransports(c, false);
    auto exporter = getExporterFromConfig(c, senders);
    ASSERT_TRUE(exporter);
    const auto events = transport_test::processEvents(2);
    exporter->exportData(events);

    std::vector<dto::EventDto> received;
    // Datagrams may arrive in several batches; idle counts empty batches in a row and resets
    // whenever data arrives, so the loop ends once all events are in or after five empty polls.
    for (int idle = 0; received.size() < events.size() && idle < 5;) {
        auto batch = receiver->getLogs();
        idle = batch.empty() ? idle + 1 : 0;
        received.insert(received.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(received, events);

    std::string lines;
    // The expected file is built by applying the same store to the same events and writing one
    // compact line per event.
    for (const auto& e : getQnovaStoreFromConfig(c).applyStoreToEvent(events)) {
        lines += dto::EventWriter::compact(e) + "\n";
    }
    EXPECT_EQ(readFile(dir.file("logs/event_logging.json")), lines);
    EXPECT_FALSE(std::filesystem::exists(dir.file("never")));
}

// Each port in the kernel's ephemeral range is named as a socket listener port, so a sender that
// avoids those ports has no source port left and must refuse with a runtime_error.
TEST(TransportFactoryTest, SocketExportersLeaveTheConfiguredListenerPortsFree) {
    // Every port the kernel hands out for an ephemeral source, named for
    // listeners that are not built yet: some later listener could take none.
    int low = 0;
    int high = 0;
    // Linux's ephemeral port range, two numbers; e.g. 32768 and 60999 give 28232 sections.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, low);
    std::vector<Config> sections;
    const auto receiverPort = transport_test::detail::kernelChosenPort();
    for (int port = low; port <= high; ++port) {
        Config c = section(Config::ServiceType::AGGREGATION);
        c.listenerConfig = listener("socket", config::SocketConfig{port});
        sections.push_back(c);
    }
    // The set size must equal the range size, so every configured port was collected.
    const std::set<int> ports = socketListenerPorts(sections);
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(high - low + 1));
    const auto senders = std::make_shared<UDPSocketSenders>(ports);
    Config c = section(Config::ServiceType::OS);
    c.exporterConfig = config::ExporterConfig{"socket", config::SocketConfig{receiverPort}};
    try {
        auto exporter = getExporterFromConfig(c, senders);
        ADD_FAILURE() << "an exporter took a listener's port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No UDP source port outside the listeners' ports");
    }
    // With the ports free, the exporter's address is on record for the
    // listener's port.
    const auto open = std::make_shared<UDPSocketSenders>();
    auto exporter = getExporterFromConfig(c, open);
    auto* udp = dynamic_cast<UDPSocketEventExporter*>(exporter.get());
    ASSERT_NE(udp, nullptr);
    // The record for the receiver's port holds exactly this exporter's source address.
    EXPECT_EQ(open->sendersTo(receiverPort).senders, std::vector<UDPSocketSenders::Sender>{udp->socket().source()});
    // The source was bound to a real port, not left at 0.
    EXPECT_NE(udp->socket().source().port, 0);
}
