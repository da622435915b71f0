/*
 * Tests config::ConfigParser, which reads a configuration file into per-service sections and keeps
 * its first successful load for the whole process. Each test prepares files in a TempDir in the
 * parent and runs its checks inside IN_FRESH_PROCESS. That child exits with 0 only when no
 * expectation failed, and every body starts with an empty cache. The tests cover a failed open
 * that caches nothing, non-regular files refused like missing ones, malformed documents that leave
 * the cache empty, and sections returned as independent copies.
 */
#include "config/ConfigParser.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

using config::Config;
using config::ConfigParser;
using qnova_test::TempDir;
using json = nlohmann::json;

// The loader caches its first successful load for the life of the process, so
// every test runs its body in a child process of its own.
#define IN_FRESH_PROCESS(body)                                      \
    EXPECT_EXIT(                                                    \
        {                                                           \
            body;                                                   \
            std::exit(::testing::Test::HasFailure() ? 1 : 0);       \
        },                                                          \
        ::testing::ExitedWithCode(0), "")

namespace {

// The smallest document these tests load: the three metadata keys and an os section with a socket
// exporter.
const std::string VALID = R"({"metadata": {"deviceName": "d", "ip": "i", "id": "x"},
    "os": {"exporter": {"type": "socket", "args": {"port": 9}}}})";

}  // namespace

TEST(ConfigParserTest, MissingFileThenValidFile) {
    TempDir dir;
    const std::string good = dir.write("config.json", VALID);
    const std::string missing = dir.file("none.json");
    IN_FRESH_PROCESS({
        ConfigParser parser;
        try {
            // A failed open caches nothing, so the good file below is really read.
            parser.getConfig(Config::ServiceType::OS, missing);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not open config file: " + missing);
        }
        EXPECT_EQ(parser.getConfig(Config::ServiceType::OS, good).exporterConfig->type, "socket");
        // Served from the cache now, whatever the path.
        EXPECT_TRUE(ConfigParser().hasConfig(Config::ServiceType::OS, missing));
        EXPECT_FALSE(parser.hasConfig(Config::ServiceType::SIGMA, missing));
        EXPECT_THROW(parser.getConfig(Config::ServiceType::SIGMA, missing), std::out_of_range);
    });
}

TEST(ConfigParserTest, NonRegularFilesAreNotConfigurations) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A directory and a FIFO both exist, yet each must give the same message as a missing file.
    for (const std::string& path : {dir.path().string(), fifo}) {
        SCOPED_TRACE(path);
        IN_FRESH_PROCESS({
            try {
                ConfigParser().getConfig(Config::ServiceType::OS, path);
                ADD_FAILURE();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Could not open config file: " + path);
            }
        });
    }
}

TEST(ConfigParserTest, MalformedFilesCacheNothing) {
    TempDir dir;
    const std::string good = dir.write("good.json", VALID);
    // Empty text, a leading comment, text after a valid document and a truncated document: each
    // must fail to parse.
    const std::string texts[] = {"", "// c\n" + VALID, VALID + " x", "{\"metadata\": "};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // The same file name is rewritten for each text.
        const std::string bad = dir.write("bad.json", text);
        IN_FRESH_PROCESS({
            EXPECT_THROW(ConfigParser().getConfig(Config::ServiceType::OS, bad), json::parse_error);
            EXPECT_NO_THROW(ConfigParser().getConfig(Config::ServiceType::OS, good));
        });
    }
}

TEST(ConfigParserTest, MetadataOnlyLoadsAndCopiesAreIndependent) {
    TempDir dir;
    const std::string only = dir.write("only.json", R"({"metadata": {"deviceName": "d", "ip": "i", "id": "x"}})");
    // Asking for a section the file lacks throws out_of_range. getConfig returns a copy, so
    // changing it leaves the cached id as it was.
    IN_FRESH_PROCESS({
        ConfigParser parser;
        EXPECT_THROW(parser.getConfig(Config::ServiceType::PROVENANCE, only), std::out_of_range);
        Config a = parser.getConfig(Config::ServiceType::METADATA, only);
        a.metadata.id = "changed";
        EXPECT_EQ(parser.getConfig(Config::ServiceType::METADATA, only).metadata.id, "x");
    });
}
