/*
 * Tests the file transports through real files in a fresh temporary directory: the overwrite
 * exporter replaces a whole JSON array that the listener polls, and the stream exporter appends
 * one compact line per event. Each test builds events with processEvent or processEvents, drives
 * exportData or getLogs, then checks file content, directory entries, file modes and what was
 * written to standard error. Listener tests need root, so without it they fail in CI and are
 * skipped elsewhere; other tests use a file-size limit, symbolic links or a cleared umask to reach
 * the error paths.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/JsonReader.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/FileEventExporter.h"
#include "transport/FileEventListener.h"
#include "transport/FileStreamEventExporter.h"

using qnova_test::readFile;
using qnova_test::TempDir;
using transport_test::processEvent;
using transport_test::processEvents;

namespace {

// Names of the directory's entries, sorted so that comparing them with an expected list does not
// depend on iteration order; used to show that no temporary file is left beside the target.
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
    QNOVA_REQUIRE_ROOT();  // the listener reads only root-owned files
    TempDir dir;
    const std::string path = dir.file("events.json");
    FileEventExporter exporter(path);
    FileEventListener listener(path);

    const auto first = processEvents(2);
    exporter.exportData(first);
    // The file holds exactly what EventWriter::array gives for these events with argument 4, plus
    // a newline, and the listener's first poll returns the same events.
    EXPECT_EQ(readFile(path), dto::EventWriter::array(first, 4) + "\n");
    EXPECT_EQ(listener.getLogs(), first);
    // Unchanged file: the listener waits and then gives an empty batch
    // instead of handing the same events out again.
    EXPECT_TRUE(listener.getLogs().empty());

    // Two versions of equal content are still two versions.
    exporter.exportData(first);
    EXPECT_EQ(listener.getLogs(), first);

    // An empty batch still replaces the file, leaving "[]" and a newline, and the listener returns
    // no events for it.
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
    QNOVA_REQUIRE_ROOT();  // the listener reads only root-owned files
    const std::string good = dto::EventWriter::array({processEvent(1)}, 4);
    std::string missingKey = good;
    // Swapping the 9-character quoted key "message" for "massage" keeps the text valid JSON but no
    // longer an event; this is the case that must report error 403.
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
    // Each case gets its own directory and listener, so a version delivered in one case cannot
    // affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("events.json", c.content);
        FileEventListener listener(path);
        // Standard error is captured around this single poll so the report can be searched for
        // both its "message: " part and the error number.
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
    QNOVA_REQUIRE_ROOT();  // the listener reads only root-owned files
    TempDir dir;
    const std::string path = dir.file("later.json");
    FileEventListener listener(path);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listener.getLogs().empty());
    // A file that does not exist yet is no error: the poll is empty and nothing is written to
    // standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A temporary exporter writes the file and is gone at once; the listener's next poll picks the
    // file up.
    FileEventExporter(path).exportData({processEvent(3)});
    EXPECT_EQ(listener.getLogs(), std::vector<dto::EventDto>{processEvent(3)});
}

TEST(FileTransportTest, ReaderNeverSeesAHalfWrittenArray) {
    QNOVA_REQUIRE_ROOT();  // the listener reads only root-owned files
    TempDir dir;
    const std::string path = dir.file("events.json");
    FileEventExporter exporter(path);
    FileEventListener listener(path);
    // Large versions (about 400 KB) so that an in-place rewrite would be
    // caught half-way many times over.
    const std::vector<std::vector<dto::EventDto>> versions{processEvents(40, 10000), processEvents(10, 100)};
    std::string texts[2];
    // versions[1] is exported first and versions[0] last; each file text is recorded exactly and
    // checked to parse back to the events written, so the reader below can compare whole texts
    // byte for byte.
    for (int v : {1, 0}) {
        exporter.exportData(versions[static_cast<std::size_t>(v)]);
        texts[v] = readFile(path);
        ASSERT_EQ(qnova_lib::JsonReader::parse(texts[v]).get<std::vector<dto::EventDto>>(), versions[v]);
    }

    // The listener polls only every 100 ms and skips a version it has
    // delivered: a reader of its own, in a tight loop, looks at the file
    // hundreds of times while the writer replaces it.
    constexpr int READS = 500;
    std::atomic<bool> done{false};
    // The writer alternates between the two versions until done is set, so the file is replaced
    // continually while the reader and the listener look at it.
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            exporter.exportData(versions[static_cast<std::size_t>(i % 2)]);
        }
    });
    std::thread reader([&] {
        int seen[2] = {0, 0};
        int reads = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The reader keeps going until it has made READS reads and seen each version at least
        // once; the 120 s deadline bounds a run in which one version is never observed.
        while (reads < READS || seen[0] == 0 || seen[1] == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << reads << " reads, " << seen[0] << " and " << seen[1] << " of each version";
                break;
            }
            const std::string text = readFile(path);
            ++reads;
            // A read that equals one of the two recorded texts counts for that version; anything
            // else is reported below.
            if (text == texts[0] || text == texts[1]) {
                ++seen[text == texts[0] ? 0 : 1];
                continue;
            }
            // Anything else is a broken array: say how it reads.
            try {
                const auto batch = qnova_lib::JsonReader::parse(text).get<std::vector<dto::EventDto>>();
                ADD_FAILURE() << "read " << reads << ": an array of " << batch.size() << " events of neither version";
            } catch (const std::exception& e) {
                ADD_FAILURE() << "read " << reads << ": " << text.size() << " bytes that do not parse: " << e.what();
            }
            // The first broken read ends the loop; either way done is set afterwards, which stops
            // both the writer and the main thread's polling.
            break;
        }
        done.store(true);
    });
    // The main thread polls the listener meanwhile: every non-empty batch must be one whole
    // version, and nothing may reach standard error during the run.
    testing::internal::CaptureStderr();
    int delivered = 0;
    while (!done.load()) {
        const auto batch = listener.getLogs();
        if (!batch.empty()) {
            ++delivered;
            EXPECT_TRUE(batch == versions[0] || batch == versions[1]) << "batch of " << batch.size();
        }
    }
    // The reader is joined first because it is the one that sets done; the writer then sees done
    // and ends.
    reader.join();
    writer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // At least one version must have been delivered.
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
    // Clearing the payload makes this event impossible to serialise; the good event before it
    // shows that the batch fails as a whole.
    broken.payload = std::monostate{};
    EXPECT_ANY_THROW(exporter.exportData({processEvent(3), broken}));
    // The target keeps its earlier bytes and no temporary file remains, so nothing of the failed
    // batch was renamed into place.
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"events.json"});
}

TEST(FileTransportTest, WritersReportWhatTheyCannotWrite) {
    TempDir dir;
    // The parent folder "missing" does not exist, so neither exporter can create this file.
    const std::string path = dir.file("missing/events.json");
    testing::internal::CaptureStderr();
    FileEventExporter(path).exportData({processEvent(1)});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FileEventExporter: cannot create"), std::string::npos) << err;
    EXPECT_NE(err.find("1 events lost"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    FileStreamEventExporter stream(path);
    stream.exportData({processEvent(1), processEvent(2)});
    stream.exportData(processEvents(3));
    qnova_lib::reporter().flushAll();  // the second line is held back for its window
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FileStreamEventExporter: cannot open " + path), std::string::npos) << err;
    // The stream exporter keeps a running total across batches: 2 lost, then 3 more, making 5.
    EXPECT_NE(err.find("2 events lost (2 since the agent started)"), std::string::npos) << err;
    EXPECT_NE(err.find("3 events lost (5 since the agent started)\n"), std::string::npos) << err;
    // Neither exporter creates the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

    // A write that fails: the file already holds what a file-size limit
    // allows (EFBIG, with SIGXFSZ ignored meanwhile). Standard error goes to
    // a pipe meanwhile, which the limit does not cut short as it would a
    // captured file.
    const std::string full = dir.write("full.jsonl", "0123456789");
    FileStreamEventExporter exporter(full);
    // The limit of 10 bytes equals the file's present size, so the first write fails;
    // withFileSizeLimit returns the standard error text written meanwhile.
    err = qnova_test::withFileSizeLimit(10, [&] { exporter.exportData({processEvent(1), processEvent(2)}); });
    EXPECT_NE(err.find("FileStreamEventExporter: cannot write " + full + ": File too large; 2 events lost"),
              std::string::npos)
        << err;
    // The failed batch adds nothing: the file still holds exactly its 10 bytes.
    EXPECT_EQ(readFile(full), "0123456789");

    // A device is no file for events: refused at start-up, naming it.
    if (std::filesystem::exists("/dev/full")) {
        try {
            FileStreamEventExporter device("/dev/full");
            ADD_FAILURE() << "/dev/full accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 returns 0 only when the message starts with this text, so more
            // may follow it.
            EXPECT_EQ(std::string(e.what()).rfind("Refusing output file /dev/full: it is a character device", 0), 0u)
                << e.what();
        }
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
    // The line already in the file stays first: both exporters append rather than truncate, and
    // the empty batch adds no line.
    std::string expected = "earlier line\n";
    for (std::uint32_t n : {1u, 2u, 3u, 4u}) {
        expected += dto::EventWriter::compact(processEvent(n)) + "\n";
    }
    EXPECT_EQ(readFile(path), expected);
}

// A full disk stops a write part-way through a line. What it wrote of that
// line is cut back: every line in the file is one whole event, the next
// event starts a line of its own, and the loss counts exactly the events
// not in the file.
TEST(FileTransportTest, StreamWriteCutShortLeavesOnlyWholeEventsAndCountsTheRest) {
    // Events 100 to 999 have documents of one length.
    const std::size_t lineSize = dto::EventWriter::compact(processEvent(100, 300)).size() + 1;
    // Each case gives c.whole, the count of whole lines the limit leaves room for, and c.part, the
    // bytes of a partial line beyond them.
    for (const qnova_test::CutShort& c : qnova_test::cutShortCases(lineSize)) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("stream.json");
        FileStreamEventExporter exporter(path);
        const auto batch = [](std::uint32_t first, std::uint32_t count) {
            std::vector<dto::EventDto> events;
            for (std::uint32_t n = first; n < first + count; ++n) {
                events.push_back(processEvent(n, 300));
            }
            return events;
        };
        exporter.exportData(batch(100, 2));
        // Example: with the file at S bytes after events 100 and 101, c.whole = 2 and c.part = 10
        // give a limit of S + 2 × lineSize + 10, room for events 200 and 201 and ten bytes of 202,
        // which must then be cut back.
        const auto limit = static_cast<off_t>(std::filesystem::file_size(path) + c.whole * lineSize + c.part);
        const std::string err = qnova_test::withFileSizeLimit(limit, [&] {
            exporter.exportData(batch(200, 5));
            // The flush runs while the limit is still in force, so the loss line lands in the text
            // that withFileSizeLimit returns.
            qnova_lib::reporter().flushAll();
        });
        // This batch is written without a limit and must start on a line of its own after the cut.
        exporter.exportData(batch(300, 3));

        std::vector<std::uint32_t> found;
        std::istringstream lines(readFile(path));
        for (std::string line; std::getline(lines, line);) {
            try {
                // Each line must parse as one event; its process.pid is collected, and the test
                // expects pid n from processEvent(n, ...), so the list shows which events are in
                // the file and in what order.
                found.push_back(qnova_lib::JsonReader::parse(line).at("process").at("pid").get<std::uint32_t>());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a line that is not one event (" << e.what() << "): " << line.substr(0, 80);
            }
        }
        std::vector<std::uint32_t> expected{100, 101};
        for (std::uint32_t n = 200; n < 200 + c.whole; ++n) {
            expected.push_back(n);
        }
        expected.insert(expected.end(), {300, 301, 302});
        EXPECT_EQ(found, expected);
        // Of the five events in the cut batch only the first c.whole reach the file; this exporter
        // lost nothing before, so the running total equals this count.
        const std::size_t lost = 5 - c.whole;
        const std::string said = std::to_string(lost) + " events lost (" + std::to_string(lost);
        EXPECT_NE(err.find(said + " since the agent started)"), std::string::npos) << err;
    }
}

TEST(FileTransportTest, ListenerReadsOnlyARootOwnedFileNoOneElseCanWrite) {
    QNOVA_REQUIRE_ROOT();  // to hand the file to another owner
    // The account "nobody" supplies a non-root owner to hand the file to.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool read;
    };
    const Case cases[] = {
        {"root, 0644", 0, 0644, true},
        {"root, 0600", 0, 0600, true},
        {"owned by nobody", nobody->pw_uid, 0644, false},
        {"writable by the group", 0, 0664, false},
        {"writable by others", 0, 0646, false},
    };
    const std::vector<dto::EventDto> events = processEvents(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("events.json", dto::EventWriter::array(events, 4));
        // A group id of -1 leaves the group unchanged; only the owner is set.
        ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        FileEventListener listener(path);
        testing::internal::CaptureStderr();
        const auto batch = listener.getLogs();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.read) {
            EXPECT_EQ(batch, events);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_TRUE(batch.empty());
        EXPECT_NE(err.find("FileEventListener: ignoring " + path +
                           ": not owned by root or writable by group or others"),
                  std::string::npos)
            << err;
        // Once mended, the same version of the file is read.
        ASSERT_EQ(::chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        // The same version is delivered once mended: the earlier refusal did not count as
        // delivering it.
        EXPECT_EQ(listener.getLogs(), events);
    }
}

TEST(FileTransportTest, OutputFilesAreCreated0640AndNeverWrittenThroughALink) {
    TempDir dir;
    const mode_t umaskBefore = ::umask(0);  // the mode asked for, not the umask's
    FileStreamEventExporter(dir.file("stream.jsonl")).exportData({processEvent(1)});
    FileEventExporter(dir.file("overwrite.json")).exportData({processEvent(1)});
    ::umask(umaskBefore);
    for (const char* name : {"stream.jsonl", "overwrite.json"}) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
        // Only permission bits are compared; the mask drops the file-type bits of st_mode.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }

    const std::string target = dir.write("target", "kept\n");
    const std::string link = dir.file("link");
    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // dangling points at a name that does not exist, so writing through it would create a new
    // file.
    ASSERT_EQ(::symlink(dir.file("missing").c_str(), dangling.c_str()), 0);
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string path;
    };
    const Case cases[] = {
        {"stream exporter at a link", [&] { FileStreamEventExporter e(link); }, link},
        {"overwrite exporter at a link", [&] { FileEventExporter e(link); }, link},
        {"stream exporter at a dangling link", [&] { FileStreamEventExporter e(dangling); }, dangling},
        {"overwrite exporter at a dangling link", [&] { FileEventExporter e(dangling); }, dangling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Constructing the exporter is enough: the refusal comes from the constructor, before
            // any export.
            c.build();
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Refusing to write an output file through a symbolic link: " + c.path);
        }
    }
    // The link's target keeps its text and the dangling link's target was never created.
    EXPECT_EQ(readFile(target), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(FileTransportTest, ExportersRefuseAPathThatNamesAFolder) {
    TempDir dir;
    // Three spellings of the folder itself: a trailing slash, "." and "sub/.." where sub does not
    // exist.
    for (const std::string& path : {dir.path().string() + "/", dir.file("."), dir.file("sub/..")}) {
        for (const bool stream : {true, false}) {
            SCOPED_TRACE(path + (stream ? ", file_stream" : ", file_overwrite"));
            try {
                if (stream) {
                    FileStreamEventExporter exporter(path);
                } else {
                    FileEventExporter exporter(path);
                }
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Refusing output file " + path + ": it names a folder, not a file");
            }
        }
    }
    // Neither exporter left anything in the directory while refusing.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileTransportTest, StreamFileMovedOrRemovedIsOpenedAnewOnceAndNeverThroughALink) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> act;
        const char* left;   // where the first line is then, if anywhere
        bool reopened;      // else the batch is refused and the target kept
    };
    const Case cases[] = {
        {"removed", [](const TempDir& d) { std::filesystem::remove(d.file("stream.jsonl")); }, nullptr, true},
        {"moved", [](const TempDir& d) { std::filesystem::rename(d.file("stream.jsonl"), d.file("stream.1")); },
         "stream.1", true},
        {"removed, a link planted in its place",
         [](const TempDir& d) {
             std::filesystem::remove(d.file("stream.jsonl"));
             std::filesystem::create_symlink(d.write("target", "kept\n"), d.file("stream.jsonl"));
         },
         nullptr, false},
    };
    const std::string first = dto::EventWriter::compact(processEvent(1)) + "\n";
    const std::string later = dto::EventWriter::compact(processEvent(2)) + "\n" +
                              dto::EventWriter::compact(processEvent(3)) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("stream.jsonl");
        // The umask is cleared for the whole case, so the reopened file's mode can be checked as
        // exactly 0640.
        const mode_t umaskBefore = ::umask(0);
        FileStreamEventExporter exporter(path);
        exporter.exportData({processEvent(1)});
        // The action runs between the first and second exports, so the file the exporter opened is
        // no longer the one at path.
        c.act(dir);
        testing::internal::CaptureStderr();
        exporter.exportData({processEvent(2)});
        // Two exports follow the change: the notice must come with the first and not again with
        // the second.
        exporter.exportData({processEvent(3)});
        const std::string err = testing::internal::GetCapturedStderr();
        ::umask(umaskBefore);

        if (c.left != nullptr) {
            EXPECT_EQ(readFile(dir.file(c.left)), first);
        }
        if (!c.reopened) {
            EXPECT_EQ(readFile(dir.file("target")), "kept\n");
            // With a link planted, the batch of event 2 is refused with the link message and
            // counted as one event lost, and the link's target keeps its content.
            EXPECT_NE(err.find("FileStreamEventExporter: Refusing to write an output file through a symbolic link: " +
                               path + "; 1 events lost"),
                      std::string::npos)
                << err;
            continue;
        }
        // The new file holds only events 2 and 3; event 1 stays only where the action left it, if
        // anywhere.
        EXPECT_EQ(readFile(path), later);
        const std::string said = "FileStreamEventExporter: " + path + " was moved or removed; writing to a new file";
        const std::size_t at = err.find(said);
        EXPECT_NE(at, std::string::npos) << err;
        // Searching again from just after the first match checks that the notice is given only
        // once.
        EXPECT_EQ(err.find(said, at + 1), std::string::npos) << err;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}
