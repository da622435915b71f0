#include "runtime/IService.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/TimerUtil.h"
#include "tests/support/StderrCapture.h"

namespace {

// A queue the test feeds; the service's listener waits on it for up to 20 ms
// per call so the loop keeps passing while the test is idle.
struct Feed {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<dto::EventDto>> batches;
    std::vector<dto::EventDto> exported;
    int listenerFailures = 0;  // the next N getLogs calls throw
    int passes = 0;
    pid_t listenerThread = 0;  // the kernel's id of the thread that calls getLogs
};

class FeedListener : public IEventListener {
public:
    explicit FeedListener(Feed& feed) : m_feed(feed) {}
    std::vector<dto::EventDto> getLogs() override {
        std::unique_lock<std::mutex> lock(m_feed.mutex);
        ++m_feed.passes;
        m_feed.listenerThread = ::gettid();
        m_feed.changed.notify_all();
        if (m_feed.listenerFailures > 0) {
            --m_feed.listenerFailures;
            throw std::runtime_error("listener failed");
        }
        m_feed.changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return !m_feed.batches.empty(); });
        if (m_feed.batches.empty()) {
            return {};
        }
        auto batch = std::move(m_feed.batches.front());
        m_feed.batches.pop_front();
        return batch;
    }

private:
    Feed& m_feed;
};

class FeedExporter : public IEventExporter {
public:
    explicit FeedExporter(Feed& feed) : m_feed(feed) {}
    void exportData(std::vector<dto::EventDto> batch) override {
        std::lock_guard<std::mutex> lock(m_feed.mutex);
        for (auto& e : batch) {
            m_feed.exported.push_back(std::move(e));
        }
        m_feed.changed.notify_all();
    }

private:
    Feed& m_feed;
};

// Counts events and throws on an event whose message is "poison".
class CountingService : public IService<dto::EventDto, dto::EventDto> {
public:
    explicit CountingService(Feed& feed, std::string threadName = "qnova-service")
        : IService(std::make_unique<FeedListener>(feed), std::make_unique<FeedExporter>(feed),
                   std::move(threadName)) {}
    ~CountingService() { waitThreadComplete(); }
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override {
        for (auto& e : batch) {
            if (e.message == "poison") {
                throw std::invalid_argument("poison event");
            }
            e.count = ++m_seen;
        }
        return batch;
    }

private:
    std::uint32_t m_seen = 0;  // touched only by the service thread
};

dto::EventDto event(const std::string& message) {
    dto::EventDto e;
    e.message = message;
    return e;
}

bool waitFor(Feed& feed, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(feed.mutex);
    return feed.changed.wait_for(lock, std::chrono::seconds(10), done);
}

// True once thread `tid` of this process sleeps in a futex whose word lies in
// [begin, begin + size): the kernel shows a blocked thread's system call and
// its arguments in /proc, and a futex's first argument is the word's address.
bool waitsOnFutexWithin(pid_t tid, const void* begin, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        std::string word;
        if (file >> number >> word && number == SYS_futex) {
            const std::uintptr_t address = std::stoull(word, nullptr, 16);
            if (address >= first && address < first + size) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(IServiceTest, RealThreadRunsPassesUntilStopped) {
    Feed feed;
    CountingService service(feed);
    service.startThread();
    service.startThread();  // ignored: one thread only
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        feed.batches.push_back({event("a"), event("b")});
        feed.batches.push_back({event("c")});
    }
    feed.changed.notify_all();
    ASSERT_TRUE(waitFor(feed, [&] { return feed.exported.size() == 3; }));
    EXPECT_EQ(feed.exported[2].message, "c");
    EXPECT_EQ(feed.exported[2].count, 3u);  // one service state: counted once each
    service.stop();
    service.waitThreadComplete();
    EXPECT_FALSE(service.isRunning());
}

TEST(IServiceTest, FailedPassDropsItsBatchAndTheServiceGoesOn) {
    Feed feed;
    feed.listenerFailures = 2;  // the first two passes fail in the listener
    CountingService service(feed);
    service.startThread();
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        feed.batches.push_back({event("a"), event("poison")});  // process throws: batch dropped
        feed.batches.push_back({event("b")});
    }
    feed.changed.notify_all();
    ASSERT_TRUE(waitFor(feed, [&] { return feed.exported.size() == 1; }));
    EXPECT_EQ(feed.exported[0].message, "b");
    service.stop();
}

TEST(IServiceTest, NeverStartedServiceIsDestroyedAtOnce) {
    Feed feed;
    { CountingService service(feed); }
    EXPECT_EQ(feed.passes, 0);
}

TEST(IServiceTest, StopEndsTheBackoffWait) {
    Feed feed;
    feed.listenerFailures = 1000000;  // every pass fails: the loop backs off
    CountingService service(feed);
    service.startThread();
    // Failures 1 to 5 wait 100, 200, 400, 800 and 1000 ms: the sixth pass
    // fails into a wait of the full second.
    ASSERT_TRUE(waitFor(feed, [&] { return feed.passes >= 6; }));
    pid_t thread = 0;
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        thread = feed.listenerThread;
    }
    // A stop that came before the wait began would be seen by its first look
    // at the flag, and so pass without waking anything. The only futex words
    // in the service are its stop lock, which nobody else holds yet, and the
    // back-off wait's.
    ASSERT_TRUE(waitsOnFutexWithin(thread, &service, sizeof service));
    const auto stopped = std::chrono::steady_clock::now();
    service.stop();
    service.waitThreadComplete();
    // Loose enough for a loaded machine, yet a stop that left the wait to run
    // out would take the whole second.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(feed.mutex);
    // Backing off 100, 200, 400 ms...: nowhere near a busy loop.
    EXPECT_LT(feed.passes, 50);
}

TEST(IServiceTest, AnEndingLoopWritesWhatTheReporterHeldBack) {
    // A loss total said twice within one window: the second stays held back
    // until the window ends, or until the loop ends.
    const std::string key = "service-test-loss-" + std::to_string(::getpid());
    qnova_test::StderrCapture capture;
    qnova_lib::reporter().report(key, key + ": 3 lost in all");
    qnova_lib::reporter().report(key, key + ": 7 lost in all");
    Feed feed;
    CountingService service(feed);
    service.startThread();
    ASSERT_TRUE(waitFor(feed, [&] { return feed.passes >= 2; }));
    service.stop();
    service.waitThreadComplete();
    const std::string err = capture.release();
    const std::size_t last = err.rfind(key + ": ");
    ASSERT_NE(std::string::npos, last) << err;
    EXPECT_EQ(key + ": 7 lost in all\n", err.substr(last, err.find('\n', last) + 1 - last)) << err;
}

// The kernel refuses a thread name of more than 15 bytes outright, which
// would leave the thread with its creator's name.
TEST(IServiceTest, ServiceThreadCarriesItsNameCutToWhatTheKernelKeeps) {
    struct Case {
        const char* given;
        const char* shown;
    };
    const Case cases[] = {
        {"qnova-prov", "qnova-prov"},
        {"qnova-123456789", "qnova-123456789"},
        {"qnova-a-much-longer-name", "qnova-a-much-lo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        Feed feed;
        CountingService service(feed, c.given);
        service.startThread();
        // The thread has named itself once its loop has called the listener.
        ASSERT_TRUE(waitFor(feed, [&] { return feed.passes > 0; }));
        std::multiset<std::string> names;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name)) {
                names.insert(name);
            }
        }
        EXPECT_EQ(names.count(c.shown), 1u);
        service.stop();
        service.waitThreadComplete();
    }
}
