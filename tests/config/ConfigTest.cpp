/*
 * Tests config::from_json, which turns a parsed configuration document into one Config per
 * top-level key, keyed by service type, along with the Config helpers it uses. read wraps a body
 * in braces, parses it and fills the map, so each case writes only the members it needs. The tests
 * check what each section keeps and drops, and which failures surface as nlohmann exceptions with
 * their kinds and ids. They also check that unknown service names raise std::invalid_argument, and
 * that range checks refuse settings with their section and key named.
 */
#include "config/Config.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using config::Config;
using json = nlohmann::json;
using Sections = std::map<Config::ServiceType, Config>;

namespace {

// extra is no metadata field; the reads below show that unknown metadata keys are ignored.
const char* METADATA = R"("metadata": {"deviceName": "dev", "ip": "10.1.1.1", "id": "agent-7", "extra": 1})";

Sections read(const std::string& body) {
    Sections sections;
    config::from_json(json::parse("{" + body + "}"), sections);
    return sections;
}

}  // namespace

TEST(ConfigTest, ReadsEverySectionWithSharedMetadata) {
    const Sections s = read(std::string(METADATA) + R"(,
        "os": {"exporter": {"type": "socket", "args": {"port": 9000}}},
        "aggregation": {
            "listener": {"type": "socket", "args": {"port": 9000}},
            "exporter": {"type": "logging", "args": {"maxSizeKB": 1024, "maxLogFiles": 3,
                         "fileDirectory": "/tmp/x", "fileExtension": "log"}},
            "additional_config": {"timer_time_seconds": 5, "name": "n", "on": true,
                                  "none": null, "list": [1], "obj": {}}},
        "provenance": {
            "listener": {"type": "file_overwrite", "args": {"filename": "in.json"}},
            "exporter": {"type": "kafka", "args": {"bootstrapServers": "b:9092", "user": "u",
                         "password": "p", "topic": "t"}}},
        "sigma": {"listener": {"type": "kafka"},
                  "exporter": {"type": "multiplex", "args": {"exporters": [
                      {"type": "multiplex", "args": 5},
                      {"type": "socket", "args": {"port": 9000}},
                      {"type": "file_stream", "args": {"folderPath": "out.jsonl"}},
                      {"type": "other"}]}}},
        "status": 7,
        "software": {})");
    // Seven keys, metadata among them, give seven sections; status, given as a plain number, still
    // yields a section.
    ASSERT_EQ(s.size(), 7u);
    for (const auto& [type, section] : s) {
        EXPECT_EQ(section.serviceType, type);
        // Every section, metadata's own included, carries the same metadata, with its two leading
        // fields set to values the file does not give.
        EXPECT_EQ(section.metadata, (config::Metadata{"8.11.0", "0.0.0", "dev", "10.1.1.1", "agent-7"}));
    }
    const Config& agg = s.at(Config::ServiceType::AGGREGATION);
    EXPECT_EQ(std::get<config::SocketConfig>(agg.listenerConfig->args).port, 9000);
    const auto& logging = std::get<config::LoggingStreamConfig>(agg.exporterConfig->args);
    // maxSizeKB is held as a double, so 1024 compares as 1024.0.
    EXPECT_EQ(logging, (config::LoggingStreamConfig{1024.0, 3, "/tmp/x", "log"}));
    const auto& extra = *agg.additionalConfig;
    // Of the six values only the number, the string and the boolean are kept; null, the list and
    // the object are dropped, and the number comes back as a double.
    EXPECT_EQ(extra.size(), 3u);
    EXPECT_EQ(std::any_cast<double>(extra.at("timer_time_seconds")), 5.0);
    EXPECT_EQ(std::any_cast<std::string>(extra.at("name")), "n");
    EXPECT_EQ(std::any_cast<bool>(extra.at("on")), true);

    const Config& prov = s.at(Config::ServiceType::PROVENANCE);
    EXPECT_EQ(std::get<config::FileOverwriteConfig>(prov.listenerConfig->args).filename, "in.json");
    EXPECT_EQ(std::get<config::KafkaConfig>(prov.exporterConfig->args),
              (config::KafkaConfig{"b:9092", "u", "p", "t"}));

    const Config& sigma = s.at(Config::ServiceType::SIGMA);
    EXPECT_EQ(sigma.listenerConfig->type, "kafka");
    // The kafka listener has no args, yet the read succeeds and its args hold a default
    // FileOverwriteConfig with an empty file name.
    EXPECT_EQ(std::get<config::FileOverwriteConfig>(sigma.listenerConfig->args).filename, "");
    const auto& members = std::get<config::MultiplexConfig>(sigma.exporterConfig->args).exporters;
    // Of the four members only socket and file_stream are kept, in file order. The nested
    // multiplex, whose args are not even an object, and the unknown type are not parsed further.
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "socket");
    EXPECT_EQ(std::get<config::SocketConfig>(members[0].second).port, 9000);
    EXPECT_EQ(members[1].first, "file_stream");
    // Kept by name only, so that start-up can refuse them.
    EXPECT_EQ(std::get<config::MultiplexConfig>(sigma.exporterConfig->args).unknownTypes,
              (std::vector<std::string>{"multiplex", "other"}));

    const Config& status = s.at(Config::ServiceType::STATUS);
    // The number given for status leaves the listener, the exporter and the additional settings
    // all empty.
    EXPECT_FALSE(status.listenerConfig || status.exporterConfig || status.additionalConfig);
}

TEST(ConfigTest, EmptyObjectAndMetadataOnly) {
    // An empty object yields no sections, and metadata alone yields one.
    EXPECT_TRUE(read("").empty());
    const Sections s = read(METADATA);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.begin()->first, Config::ServiceType::METADATA);
}

// Each failure of the file reader, by kind and id (or message for our own).
TEST(ConfigTest, ReaderFailures) {
    struct Case {
        const char* name;
        std::string body;
        const char* kind;  // "invalid_argument", or the JSON error kind
        int id;
    };
    const std::string m = METADATA;
    // aaa is refused as an unknown service before the missing metadata is noticed, because keys
    // are visited in sorted order and aaa sorts before metadata. OS fails because names are
    // case-sensitive. A maxLogFiles of 3000000000 does not fit and gives 406; a wrong type gives
    // 302, a missing key 403 and a non-object 304.
    const Case cases[] = {
        {"case differs", m + R"(, "OS": {})", "invalid_argument", 0},
        {"unknown key sorts first", R"("aaa": {}, "os": {})", "invalid_argument", 0},
        {"metadata missing", R"("os": {})", "out_of_range", 403},
        {"metadata key missing", R"("metadata": {"deviceName": "d", "ip": "i"})", "out_of_range", 403},
        {"metadata not object", R"("metadata": 3)", "type_error", 304},
        {"maxLogFiles text",
         m + R"(, "os": {"exporter": {"type": "logging", "args": {"maxSizeKB": 1, "maxLogFiles": "3",
             "fileDirectory": "d", "fileExtension": "e"}}})",
         "type_error", 302},
        {"maxLogFiles negative overflow",
         m + R"(, "os": {"exporter": {"type": "logging", "args": {"maxSizeKB": 1, "maxLogFiles": 3000000000,
             "fileDirectory": "d", "fileExtension": "e"}}})",
         "out_of_range", 406},
        {"port boolean", m + R"(, "os": {"exporter": {"type": "socket", "args": {"port": true}}})", "type_error", 302},
        {"port missing", m + R"(, "os": {"exporter": {"type": "socket", "args": {}}})", "out_of_range", 403},
        {"args missing", m + R"(, "os": {"exporter": {"type": "socket"}})", "out_of_range", 403},
        {"listener type missing", m + R"(, "os": {"listener": {}})", "out_of_range", 403},
        {"multiplex member type missing",
         m + R"(, "os": {"exporter": {"type": "multiplex", "args": {"exporters": [{}]}}})", "out_of_range", 403},
        {"multiplex member not object",
         m + R"(, "os": {"exporter": {"type": "multiplex", "args": {"exporters": [3]}}})", "type_error", 304},
        {"exporters not array",
         m + R"(, "os": {"exporter": {"type": "multiplex", "args": {"exporters": {"type": "socket"}}}})",
         "type_error", 302},
        {"additional_config not object", m + R"(, "os": {"additional_config": [1]})", "type_error", 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read(c.body);
            ADD_FAILURE() << "read succeeded";
        } catch (const json::exception& e) {
            // A JSON failure must name its kind in what() and carry the expected id.
            EXPECT_NE(std::string(e.what()).find(c.kind), std::string::npos) << e.what();
            EXPECT_EQ(e.id, c.id) << e.what();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.kind, "invalid_argument");
            // The non-JSON error is matched by its prefix only: rfind from position 0 tests that
            // what() starts with it.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid service type: ", 0), 0u) << e.what();
        }
    }
}

TEST(ConfigTest, ServiceTypeKeysAndFirstAdditionalValueStays) {
    // Service names must match exactly, so "Status" is refused, and the message quotes it.
    EXPECT_EQ(Config::getServiceTypeFromString("status"), Config::ServiceType::STATUS);
    try {
        Config::getServiceTypeFromString("Status");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid service type: Status");
    }
    Config c;
    c.addAdditionalConfig("k", 1.0);
    c.addAdditionalConfig("k", std::string("two"));
    // A second addAdditionalConfig for the same key keeps the first value instead of replacing it.
    EXPECT_EQ(std::any_cast<double>(c.additionalConfig->at("k")), 1.0);
}

// Settings that would lose events, or be read as another than written, are
// refused as the file is read, before anything of the agent is built, with
// the section and the key named.
TEST(ConfigTest, RefusesSettingsThatLoseEventsNamingSectionAndKey) {
    // A valid logging exporter, which each case changes in one way.
    const json logging = {
        {"type", "logging"},
        {"args", {{"maxSizeKB", 1}, {"maxLogFiles", 2}, {"fileDirectory", "d"}, {"fileExtension", "e"}}}};
    struct Case {
        const char* name;
        const char* section;
        std::function<void(json&)> change;  // of a section holding the logging exporter above
        std::string said;
    };
    // Type errors and missing keys keep nlohmann's prefix with its kind and id, while the range
    // checks carry no prefix. NaN is printed as nan, and a member nested in a multiplex is checked
    // like a direct exporter.
    const Case cases[] = {
        {"maxSizeKB 0", "os", [](json& s) { s["exporter"]["args"]["maxSizeKB"] = 0; },
         "Section \"os\": key 'maxSizeKB': must be a positive number of kilobytes, not 0"},
        {"maxSizeKB -1", "aggregation", [](json& s) { s["exporter"]["args"]["maxSizeKB"] = -1; },
         "Section \"aggregation\": key 'maxSizeKB': must be a positive number of kilobytes, not -1"},
        // JSON text cannot hold NaN; a value built in code can.
        {"maxSizeKB NaN", "os", [](json& s) { s["exporter"]["args"]["maxSizeKB"] = std::nan(""); },
         "Section \"os\": key 'maxSizeKB': must be a positive number of kilobytes, not nan"},
        {"maxSizeKB as a text", "status", [](json& s) { s["exporter"]["args"]["maxSizeKB"] = "10"; },
         "[json.exception.type_error.302] Section \"status\": key 'maxSizeKB': type must be number, but is string"},
        {"maxSizeKB 0 in a multiplex member", "provenance",
         [](json& s) {
             json member = s["exporter"];
             member["args"]["maxSizeKB"] = 0;
             s["exporter"] = {{"type", "multiplex"}, {"args", {{"exporters", {member}}}}};
         },
         "Section \"provenance\": key 'maxSizeKB': must be a positive number of kilobytes, not 0"},
        {"maxLogFiles 0", "os", [](json& s) { s["exporter"]["args"]["maxLogFiles"] = 0; },
         "Section \"os\": key 'maxLogFiles': must be at least 1, not 0"},
        {"timer_time_seconds as a text", "status", [](json& s) { s["additional_config"]["timer_time_seconds"] = "60"; },
         "[json.exception.type_error.302] Section \"status\": key 'timer_time_seconds': type must be number, but is "
         "string"},
        {"timer_time_seconds null", "software",
         [](json& s) { s["additional_config"]["timer_time_seconds"] = nullptr; },
         "[json.exception.type_error.302] Section \"software\": key 'timer_time_seconds': type must be number, but "
         "is null"},
        {"a port as a text", "os", [](json& s) { s["exporter"] = {{"type", "socket"}, {"args", {{"port", "9"}}}}; },
         "[json.exception.type_error.302] Section \"os\": key 'port': type must be number, but is string"},
        {"a missing key", "os", [](json& s) { s["exporter"]["args"].erase("fileDirectory"); },
         "[json.exception.out_of_range.403] Section \"os\": key 'fileDirectory' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case places its changed section under its own service name next to the shared
        // metadata, so the section naming is tested across os, aggregation, provenance, status and
        // software.
        json file = json::parse("{" + std::string(METADATA) + "}");
        json section = {{"exporter", logging}};
        c.change(section);
        file[c.section] = section;
        Sections sections;
        try {
            config::from_json(file, sections);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // The whole message must match, prefix included.
            EXPECT_EQ(e.what(), c.said);
        }
    }
    // A period left out (the default) and a period of 0 are taken as before.
    EXPECT_NO_THROW(read(std::string(METADATA) + R"(, "status": {"additional_config": {"other": "x"}})"));
    // Only a period that is not a number is refused; its value is not range-checked, so 0 is kept
    // as 0.0.
    const Sections zero =
        read(std::string(METADATA) + R"(, "status": {"additional_config": {"timer_time_seconds": 0}})");
    EXPECT_EQ(std::any_cast<double>(zero.at(Config::ServiceType::STATUS).additionalConfig->at("timer_time_seconds")),
              0.0);
}
