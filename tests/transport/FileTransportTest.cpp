#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "tests/support/TempDir.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/FileEventExporter.h"
#include "transport/FileEventListener.h"
#include "transport/FileStreamEventExporter.h"

using qnova_test::readFile;
using qnova_test::TempDir;
using transport_test::processEvent;
using transport_test::processEvents;

namespace {

std::vector<std::string> entries(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FileTransportTest, ListenerDeliversEachExportedVersionOnce) {
    TempDir dir;
    const std::string path = dir.file("events.json");
    FileEventExporter exporter(path);
    FileEventListener listener(path);

    const auto first = processEvents(2);
    exporter.exportData(first);
    EXPECT_EQ(readFile(path), dto::EventWriter::array(first, 4) + "\n");
    EXPECT_EQ(listener.getLogs(), first);
    // Unchanged file: the listener waits and then gives an empty batch
    // instead of handing the same events out again.
    EXPECT_TRUE(listener.getLogs().empty());

    // Two versions of equal content are still two versions.
    exporter.exportData(first);
    EXPECT_EQ(listener.getLogs(), first);

    exporter.exportData({});
    EXPECT_EQ(readFile(path), "[]\n");
    EXPECT_TRUE(listener.getLogs().empty());

    const std::vector<dto::EventDto> third{processEvent(7)};
    exporter.exportData(third);
    EXPECT_EQ(listener.getLogs(), third);
    // Only the target remains: every temporary file was renamed away.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"events.json"});
}

TEST(FileTransportTest, ListenerReportsAndSkipsAFileThatIsNotAnEventArray) {
    const std::string good = dto::EventWriter::array({processEvent(1)}, 4);
    std::string missingKey = good;
    missingKey.replace(missingKey.find("\"message\""), 9, "\"massage\"");
    struct Case {
        const char* name;
        std::string content;
        const char* id;  // the JSON library's error number in the report
    };
    const Case cases[] = {
        {"missing key", missingKey, "exception id: 403"},
        {"not JSON", "[{\"@timestamp\":", "exception id: 101"},
        {"empty file", "", "exception id: 101"},
        {"not an array", "{\"a\":1}", "exception id: 302"},
        {"wrong kind of value", "[1]", "exception id: 302"},
        {"comment", "// c\n[]", "exception id: 101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("events.json", c.content);
        FileEventListener listener(path);
        testing::internal::CaptureStderr();
        const auto batch = listener.getLogs();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(batch.empty());
        EXPECT_NE(err.find("message: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.id), std::string::npos) << err;

        // The repaired file is the next version and is delivered.
        dir.write("events.json", good);
        EXPECT_EQ(listener.getLogs(), std::vector<dto::EventDto>{processEvent(1)});
    }
}

TEST(FileTransportTest, ListenerGivesEmptyBatchesForAMissingFileUntilItAppears) {
    TempDir dir;
    const std::string path = dir.file("later.json");
    FileEventListener listener(path);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listener.getLogs().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    FileEventExporter(path).exportData({processEvent(3)});
    EXPECT_EQ(listener.getLogs(), std::vector<dto::EventDto>{processEvent(3)});
}

TEST(FileTransportTest, ReaderNeverSeesAHalfWrittenArray) {
    TempDir dir;
    const std::string path = dir.file("events.json");
    FileEventExporter exporter(path);
    FileEventListener listener(path);
    // Large versions (about 400 KB) so that an in-place rewrite would be
    // caught half-way many times over.
    const std::vector<std::vector<dto::EventDto>> versions{processEvents(40, 10000), processEvents(10, 100)};
    exporter.exportData(versions[0]);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            exporter.exportData(versions[static_cast<std::size_t>(i % 2)]);
        }
        done.store(true);
    });
    testing::internal::CaptureStderr();
    int delivered = 0;
    while (!done.load()) {
        const auto batch = listener.getLogs();
        if (!batch.empty()) {
            ++delivered;
            EXPECT_TRUE(batch == versions[0] || batch == versions[1]) << "batch of " << batch.size();
        }
    }
    writer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(delivered, 0);
}

TEST(FileTransportTest, ExporterKeepsThePreviousFileWhenABatchCannotBeWritten) {
    TempDir dir;
    const std::string path = dir.file("events.json");
    FileEventExporter exporter(path);
    exporter.exportData({processEvent(1)});
    const std::string before = readFile(path);

    // A process-creation event without its payload cannot be serialised.
    dto::EventDto broken = processEvent(2);
    broken.payload = std::monostate{};
    EXPECT_ANY_THROW(exporter.exportData({processEvent(3), broken}));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"events.json"});
}

TEST(FileTransportTest, WritersReportWhatTheyCannotWrite) {
    TempDir dir;
    const std::string path = dir.file("missing/events.json");
    testing::internal::CaptureStderr();
    FileEventExporter(path).exportData({processEvent(1)});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FileEventExporter: cannot create"), std::string::npos) << err;
    EXPECT_NE(err.find("1 events lost"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    FileStreamEventExporter stream(path);
    stream.exportData({processEvent(1), processEvent(2)});
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FileStreamEventExporter: cannot open " + path), std::string::npos) << err;
    EXPECT_NE(err.find("2 events lost"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

    if (std::filesystem::exists("/dev/full")) {
        testing::internal::CaptureStderr();
        FileStreamEventExporter full("/dev/full");
        full.exportData({processEvent(1)});
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("FileStreamEventExporter: cannot write /dev/full"), std::string::npos) << err;
    }
}

TEST(FileTransportTest, StreamExporterAppendsOneCompactLinePerEvent) {
    TempDir dir;
    const std::string path = dir.write("stream.json", "earlier line\n");
    {
        FileStreamEventExporter exporter(path);
        exporter.exportData({processEvent(1)});
        exporter.exportData({});
        exporter.exportData({processEvent(2), processEvent(3)});
    }
    FileStreamEventExporter(path).exportData({processEvent(4)});
    std::string expected = "earlier line\n";
    for (std::uint32_t n : {1u, 2u, 3u, 4u}) {
        expected += dto::EventWriter::compact(processEvent(n)) + "\n";
    }
    EXPECT_EQ(readFile(path), expected);
}
