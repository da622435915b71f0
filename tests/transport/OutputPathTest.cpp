// Where the event log and the file exporters write, as root, when another
// user has been at the output path first: what they planted is refused at
// start-up, or when a file is opened anew, and never written into; no open
// waits on what is there; and the paths that work today still do.

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dto/EventWriter.h"
#include "qnova/lib/utils/CalendarTime.h"
#include "qnova/lib/utils/Diagnostics.h"
#include "qnova/lib/utils/UniqueFd.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/transport/TransportTestEvents.h"
#include "transport/FileEventExporter.h"
#include "transport/FileStreamEventExporter.h"
#include "transport/Logger.h"

using qnova_test::readFile;
using qnova_test::TempDir;
using transport_test::processEvent;
using transport_test::processEvents;

namespace {

// One writer of events into a folder, built and used as its service would.
struct Writer {
    const char* name;
    const char* file;      // the output file's name in its folder
    std::string expected;  // the file's content after one write
    // Builds the writer on `folder` (as the configuration writes it) and
    // writes one event.
    std::function<void(const std::string& folder)> write;
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all{
        {"event log", "event_logging.json", "one line of the event log\n",
         [](const std::string& folder) {
             Logger logger(1024, 2, folder, "json");
             logger.writeLine("one line of the event log");
         }},
        {"file_stream", "out.json", dto::EventWriter::compact(processEvent(41)) + "\n",
         [](const std::string& folder) {
             FileStreamEventExporter(folder + "/out.json").exportData({processEvent(41)});
         }},
        {"file_overwrite", "out.json", dto::EventWriter::array({processEvent(41)}, 4) + "\n",
         [](const std::string& folder) { FileEventExporter(folder + "/out.json").exportData({processEvent(41)}); }},
    };
    return all;
}

// What one attempt gave: the exception that ended it, and what was said.
struct Attempt {
    bool ended = false;  // within the deadline
    bool threw = false;
    std::string what;
    std::string said;
};

// Runs `act` on a thread of its own and waits for it, loosely: an open that
// waits for a FIFO's reader would hang the test rather than fail it. Past
// the deadline a reader is opened on each of `fifos` to let the thread go
// on, and the attempt did not end in time.
Attempt attempt(const std::function<void()>& act, const std::vector<std::string>& fifos) {
    Attempt result;
    qnova_lib::reporter().flushAll();
    qnova_test::StderrCapture capture;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread worker([&] {
        try {
            act();
        } catch (const std::exception& e) {
            result.threw = true;
            result.what = e.what();
        }
        done.set_value();
    });
    result.ended = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::vector<qnova_lib::UniqueFd> readers;
    if (!result.ended) {
        for (const std::string& fifo : fifos) {
            readers.emplace_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
    }
    worker.join();
    qnova_lib::reporter().flushAll();
    result.said = capture.release();
    return result;
}

// `text` with "@" replaced by `root` and "%" by `file`.
std::string expand(const std::string& text, const std::string& root, const std::string& file) {
    std::string out;
    for (char c : text) {
        out += c == '@' ? root : c == '%' ? file : std::string(1, c);
    }
    return out;
}

// What a test puts in place as another user would, as root.
struct Scene {
    const TempDir& dir;
    uid_t other;            // nobody
    std::string fifo;       // a FIFO planted, if any
    qnova_lib::UniqueFd reader;  // its read end, when the test holds one
    qnova_lib::UniqueFd socket;  // a socket bound under a name

    std::string at(const std::string& name) const { return dir.file(name); }
    void folder(const std::string& name, mode_t mode, uid_t owner) const {
        std::filesystem::create_directories(at(name));
        ASSERT_EQ(::chmod(at(name).c_str(), mode), 0) << name;
        ASSERT_EQ(::chown(at(name).c_str(), owner, 0), 0) << name;
    }
    void file(const std::string& name, const std::string& content, uid_t owner) const {
        dir.write(name, content);
        ASSERT_EQ(::chown(at(name).c_str(), owner, 0), 0) << name;
    }
    void planFifo(const std::string& name, bool read) {
        fifo = at(name);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << name;
        ASSERT_EQ(::chown(fifo.c_str(), other, 0), 0) << name;
        if (read) {
            reader = qnova_lib::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_TRUE(reader) << std::strerror(errno);
        }
    }
    void bindSocket(const std::string& name) {
        socket = qnova_lib::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(at(name).size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, at(name).c_str());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        ASSERT_EQ(::chown(at(name).c_str(), other, 0), 0);
    }
    void link(const std::string& target, const std::string& name, uid_t owner) const {
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
        ASSERT_EQ(::lchown(at(name).c_str(), owner, 0), 0) << name;
    }
};

// What a planted entry was: it must be the same after the attempt.
struct Look {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::string content;  // of a regular file
    bool operator==(const Look&) const = default;
};

Look look(const std::string& path) {
    Look seen;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        seen.exists = true;
        seen.inode = info.st_ino;
        seen.size = info.st_size;
        if (S_ISREG(info.st_mode)) {
            seen.content = readFile(path);
        }
    }
    return seen;
}

// Whether a regular file under `root` holds `text` (FIFOs are not read).
bool anyFileHolds(const std::filesystem::path& root, const std::string& text) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.symlink_status().type() == std::filesystem::file_type::regular &&
            readFile(entry.path().string()).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

uid_t nobody() {
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}

}  // namespace

// Every case for each writer: the event log (which makes a missing folder)
// and the two file exporters (which do not). "@" stands for the temporary
// folder, "%" for the writer's file name.
TEST(OutputPathTest, WhatAnotherUserPlantedIsRefusedNeverWrittenAndNeverWaitedOn) {
    QNOVA_REQUIRE_ROOT();
    enum class Outcome { Refused, Written, Lost };
    struct Case {
        std::string name;
        std::function<void(Scene&, const std::string& file)> prepare;
        std::string folder;      // as the configuration writes it, under @ (or the clone)
        Outcome log;             // the event log
        Outcome files;           // "file_stream" and "file_overwrite"
        std::vector<std::string> said;  // in the refusal
        const char* written = nullptr;  // where the output is when written
        std::vector<std::string> made = {};     // folders the event log makes, root's 0750; the exporters none
        std::vector<std::string> planted = {};  // what must stay as it was
        bool inClone = false;    // the folder is relative to @/clone, the working folder
    };
    const uid_t root = 0;
    // Something planted under the output name in root's folder "out".
    const auto underName = [](const char* name, std::function<void(Scene&, const std::string& at)> plant,
                              const char* found) {
        return Case{std::string("under the output name: ") + name,
                    [plant](Scene& s, const std::string& file) {
                        s.folder("out", 0750, 0);
                        plant(s, "out/" + file);
                    },
                    "out", Outcome::Refused, Outcome::Refused, {std::string("Refusing output file @/out/%: ") + found},
                    nullptr, {}, {"out/%"}};
    };
    // "lnk", a link owned by `owner`, to root's folder "real".
    const auto linkToReal = [](uid_t owner) {
        return [owner](Scene& s, const std::string&) {
            s.folder("real", 0750, 0);
            s.link("real", "lnk", owner);
        };
    };
    const auto linkInSticky = [](Scene& s, const std::string&) {
        s.folder("real", 0755, 0);
        s.folder("shared", 01777, 0);
        s.link("../real", "shared/lnk", s.other);
    };
    const Case cases[] = {
        {"a sticky holding folder", [&](Scene& s, const std::string&) { s.folder("shared", 01777, root); },
         "shared", Outcome::Refused, Outcome::Refused,
         {"Refusing output folder @/shared: it is owned by root (0) with mode 1777"}},
        {"another user's holding folder", [&](Scene& s, const std::string&) { s.folder("theirs", 0755, s.other); },
         "theirs", Outcome::Refused, Outcome::Refused, {"Refusing output folder @/theirs: it is owned by nobody"}},
        {"another user's folder made first in a root sticky folder",
         [&](Scene& s, const std::string&) {
             s.folder("shared", 01777, root);
             s.folder("shared/logs", 0750, s.other);
         },
         "shared/logs", Outcome::Refused, Outcome::Refused,
         {"Refusing output folder @/shared/logs: it is owned by nobody"}},
        underName("another user's file", [](Scene& s, const std::string& at) { s.file(at, "theirs\n", s.other); },
                  "it is a file owned by nobody"),
        underName("a FIFO, nobody reading", [](Scene& s, const std::string& at) { s.planFifo(at, false); },
                  "it is a FIFO"),
        underName("a FIFO that another user reads", [](Scene& s, const std::string& at) { s.planFifo(at, true); },
                  "it is a FIFO"),
        underName("a socket", [](Scene& s, const std::string& at) { s.bindSocket(at); }, "it is a socket"),
        underName("a file with a second link in another user's folder",
                  [](Scene& s, const std::string& at) {
                      s.folder("theirs", 0755, s.other);
                      s.file(at, "kept\n", 0);
                      ASSERT_EQ(::link(s.at(at).c_str(), s.at("theirs/copy").c_str()), 0);
                  },
                  "it is a file with 2 links"),
        {"another user's symbolic link under the output name",
         [&](Scene& s, const std::string& file) {
             s.folder("out", 0750, root);
             s.file("victim", "kept\n", root);
             s.link(s.at("victim"), "out/" + file, s.other);
         },
         "out", Outcome::Refused, Outcome::Refused,
         {"Refusing to write an output file through a symbolic link: @/out/%"}, nullptr, {}, {"victim"}},
        {"another user's link to root's folder, written dir/", linkToReal(nobody()), "lnk/", Outcome::Refused,
         Outcome::Refused, {"Refusing output folder @/lnk", "its symbolic link @/lnk is owned by nobody"}},
        {"another user's link to root's folder, written dir/.", linkToReal(nobody()), "lnk/.", Outcome::Refused,
         Outcome::Refused, {"Refusing output folder @/lnk", "its symbolic link @/lnk is owned by nobody"}},
        // The folder the log would be made in: another user's link in a
        // sticky folder, to a folder only root may write.
        {"another user's link as the folder it would be made in", linkInSticky, "shared/lnk/logs",
         Outcome::Refused, Outcome::Lost,
         {"Refusing output folder @/shared/lnk/logs", "its symbolic link @/shared/lnk is owned by nobody"},
         nullptr, {"real/logs"}},
        {"another user's link as the folder it would be made in, written dir/", linkInSticky, "shared/lnk/logs/",
         Outcome::Refused, Outcome::Lost,
         {"Refusing output folder @/shared/lnk/logs/", "its symbolic link @/shared/lnk is owned by nobody"},
         nullptr, {"real/logs"}},
        // Accepted today, and still.
        {"root's link to root's folder", linkToReal(root), "lnk", Outcome::Written, Outcome::Written, {}, "real"},
        {"root's link to root's folder, written dir/.", linkToReal(root), "lnk/.", Outcome::Written,
         Outcome::Written, {}, "real"},
        {"root's folder in a root sticky folder",
         [&](Scene& s, const std::string&) {
             s.folder("shared", 01777, root);
             s.folder("shared/logs", 0750, root);
         },
         "shared/logs", Outcome::Written, Outcome::Written, {}, "shared/logs"},
        // Made by the event log; the exporters make no folder and lose
        // what they cannot write, saying so.
        {"a missing folder, written dir/", [&](Scene& s, const std::string&) { s.folder("base", 0755, root); },
         "base/os/", Outcome::Written, Outcome::Lost, {}, "base/os", {"base/os"}},
        {"a folder made in a root sticky folder",
         [&](Scene& s, const std::string&) { s.folder("shared", 01777, root); },
         "shared/logs", Outcome::Written, Outcome::Lost, {}, "shared/logs", {"shared/logs"}},
        {"the shipped relative folders in a clone",
         [&](Scene& s, const std::string&) { s.folder("clone", 0755, s.other); }, "./events/os", Outcome::Written,
         Outcome::Lost, {}, "clone/events/os", {"clone/events", "clone/events/os"}, {}, true},
    };
    for (const Case& c : cases) {
        for (const Writer& w : writers()) {
            SCOPED_TRACE(c.name + ", " + w.name);
            TempDir dir;
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
            const std::string top = dir.path().string();
            Scene scene{dir, nobody(), {}, {}, {}};
            ASSERT_NO_FATAL_FAILURE(c.prepare(scene, w.file));
            std::vector<Look> before;
            for (const std::string& p : c.planted) {
                before.push_back(look(dir.file(expand(p, top, w.file))));
            }

            const std::filesystem::path cwd = std::filesystem::current_path();
            const std::string folder = c.inClone ? c.folder : dir.file(c.folder);
            if (c.inClone) {
                std::filesystem::current_path(dir.file("clone"));
            }
            const Attempt a = attempt([&] { w.write(folder); }, {scene.fifo});
            std::filesystem::current_path(cwd);

            EXPECT_TRUE(a.ended) << "the open waited on what is under " << folder;
            const Outcome outcome = std::string(w.name) == "event log" ? c.log : c.files;
            const std::string path = folder + "/" + w.file;
            switch (outcome) {
                case Outcome::Refused:
                    EXPECT_TRUE(a.threw) << "accepted " << folder << "; said: " << a.said;
                    for (const std::string& part : c.said) {
                        EXPECT_NE(a.what.find(expand(part, top, w.file)), std::string::npos) << a.what;
                    }
                    EXPECT_FALSE(anyFileHolds(dir.path(), w.expected));
                    for (const std::string& made : c.made) {
                        EXPECT_FALSE(std::filesystem::exists(dir.file(made))) << "made " << made;
                    }
                    break;
                case Outcome::Written:
                    EXPECT_FALSE(a.threw) << a.what;
                    EXPECT_EQ(readFile(dir.file(std::string(c.written) + "/" + w.file)), w.expected);
                    break;
                case Outcome::Lost:
                    EXPECT_FALSE(a.threw) << a.what;
                    EXPECT_NE(a.said.find(path + ": No such file or directory; 1 events lost"), std::string::npos)
                        << a.said;
                    EXPECT_FALSE(std::filesystem::exists(dir.file(c.made.front()))) << "made " << c.made.front();
                    break;
            }
            if (outcome == Outcome::Written) {
                // What the log made is root's and private, whatever it was made in.
                for (const std::string& made : c.made) {
                    struct stat info {};
                    ASSERT_EQ(::stat(dir.file(made).c_str(), &info), 0) << made;
                    EXPECT_EQ(info.st_uid, 0u) << made;
                    EXPECT_EQ(info.st_mode & 07777, 0750u) << made;
                }
            }
            for (std::size_t i = 0; i < c.planted.size(); ++i) {
                EXPECT_TRUE(look(dir.file(expand(c.planted[i], top, w.file))) == before[i])
                    << c.planted[i] << " changed";
            }
            if (scene.reader) {
                char byte;
                EXPECT_LE(::read(scene.reader.get(), &byte, 1), 0) << "written into the FIFO another user reads";
            }
        }
    }
}

// A file opened anew while the agent runs, after a log rotator moved the
// old one or after the log's own rotation, is checked as at start-up; a
// refusal then cannot end the service: it is said, nothing waits, and the
// batch is counted lost.
TEST(OutputPathTest, ANameTakenWhenAFileIsOpenedAnewIsRefusedAndItsBatchCountedLost) {
    QNOVA_REQUIRE_ROOT();
    const uid_t other = nobody();
    struct Case {
        const char* name;
        // Puts something under the output name `path` once the file is
        // moved away.
        std::function<void(const std::string& path)> plant;
        const char* said;
    };
    const Case cases[] = {
        {"a FIFO",
         [&](const std::string& path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(::chown(path.c_str(), other, 0), 0);
         },
         "it is a FIFO"},
        {"another user's file",
         [&](const std::string& path) {
             ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), 0);
             ASSERT_EQ(::chown(path.c_str(), other, 0), 0);
         },
         "it is a file owned by nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event log and the stream exporter keep their file open, and
        // open the name anew once the file is moved.
        TempDir dir;
        const std::string log = dir.file("log");
        const std::string stream = dir.file("stream.json");
        Logger logger(1024, 2, log, "json");
        FileStreamEventExporter exporter(stream);
        logger.writeLine("before");
        exporter.exportData({processEvent(1)});
        std::filesystem::rename(log + "/event_logging.json", log + "/event_logging.json.1");
        std::filesystem::rename(stream, stream + ".1");
        ASSERT_NO_FATAL_FAILURE(c.plant(log + "/event_logging.json"));
        ASSERT_NO_FATAL_FAILURE(c.plant(stream));
        const Look planted[] = {look(log + "/event_logging.json"), look(stream)};

        const Attempt a = attempt(
            [&] {
                logger.writeLines({"a", "b"});
                exporter.exportData(processEvents(2));
            },
            {log + "/event_logging.json", stream});
        EXPECT_TRUE(a.ended) << "an open waited on what is under the name";
        EXPECT_FALSE(a.threw) << a.what;
        EXPECT_NE(a.said.find("Logger: Refusing output file " + log + "/event_logging.json: " + c.said),
                  std::string::npos)
            << a.said;
        EXPECT_NE(a.said.find("2 lines lost"), std::string::npos) << a.said;
        EXPECT_NE(a.said.find("FileStreamEventExporter: Refusing output file " + stream + ": " + c.said),
                  std::string::npos)
            << a.said;
        EXPECT_NE(a.said.find("2 events lost"), std::string::npos) << a.said;
        EXPECT_TRUE(look(log + "/event_logging.json") == planted[0]);
        EXPECT_TRUE(look(stream) == planted[1]);
    }

    // The log's own rotation: the name of the slot it rotates into is a
    // second link of the current file, so the rename leaves the current
    // name in place, now with two links, and the new current file is the
    // old one again. Its lines after the rotation are lost, and said.
    TempDir dir;
    const auto seconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = seconds();
    Logger logger(1, 2, dir.path().string(), "json");
    const std::time_t after = seconds();
    logger.writeLine("first");
    const std::string current = dir.file("event_logging.json");
    for (std::time_t t = before; t <= after; ++t) {
        const std::string slot =
            dir.file("event_" + qnova_lib::CalendarTime::formatLocal(t, "%Y-%m-%d_%H-%M-%S") + "_0.json");
        ASSERT_EQ(::link(current.c_str(), slot.c_str()), 0);
    }
    const std::string passing(2000, 'a');
    const Attempt a = attempt([&] { logger.writeLines({passing, "after"}); }, {});
    EXPECT_TRUE(a.ended);
    EXPECT_FALSE(a.threw) << a.what;
    EXPECT_NE(a.said.find("Logger: Refusing output file " + current + ": it is a file with "), std::string::npos)
        << a.said;
    EXPECT_NE(a.said.find("1 lines lost"), std::string::npos) << a.said;
    EXPECT_EQ(readFile(current), "first\n" + passing + "\n");
}
