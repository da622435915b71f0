#include "qnova/audit/linux/AuditService.h"

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

// Every look at the heap goes through mallinfo2 first: the threads that call
// it are recorded here, then the C library's own answers.
namespace {

std::mutex lookersMutex;
std::set<std::thread::id> lookers;

bool looked(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(lookersMutex);
    return lookers.count(thread) != 0;
}

// A thread's id may be given to a thread made after it has ended.
void forgetLookers() {
    std::lock_guard<std::mutex> lock(lookersMutex);
    lookers.clear();
}

}  // namespace

extern "C" struct mallinfo2 mallinfo2() {
    {
        std::lock_guard<std::mutex> lock(lookersMutex);
        lookers.insert(std::this_thread::get_id());
    }
    using Real = struct mallinfo2 (*)();
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mallinfo2"));
    return real();
}

namespace {

// Passes of a service loop: the listener waits 5 ms for nothing and notes
// the thread it runs on.
struct Passes {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::thread::id thread;
};

class IdleListener : public IEventListener {
public:
    explicit IdleListener(Passes& passes) : m_passes(passes) {}
    std::vector<dto::EventDto> getLogs() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pace of the loop, not a wait for a result
        std::lock_guard<std::mutex> lock(m_passes.mutex);
        ++m_passes.count;
        m_passes.thread = std::this_thread::get_id();
        m_passes.changed.notify_all();
        return {dto::EventDto{}};
    }

private:
    Passes& m_passes;
};

class NullExporter : public IEventExporter {
public:
    void exportData(std::vector<dto::EventDto>) override {}
};

// A service that keeps house as every service but the audit one does.
class OtherService : public IService<dto::EventDto, dto::EventDto> {
public:
    explicit OtherService(Passes& passes)
        : IService(std::make_unique<IdleListener>(passes), std::make_unique<NullExporter>()) {}
    ~OtherService() { waitThreadComplete(); }
    std::vector<dto::EventDto> process(std::vector<dto::EventDto> batch) override { return batch; }
};

template <typename Service>
void runUntil(Service& service, Passes& passes, const std::function<bool()>& done) {
    service.startThread();
    {
        std::unique_lock<std::mutex> lock(passes.mutex);
        EXPECT_TRUE(passes.changed.wait_for(lock, std::chrono::seconds(30), done));
    }
    service.stop();
    service.waitThreadComplete();
}

}  // namespace

// The heap give-back locks every arena and returns free pages range by
// range; on the thread that drains the kernel's ring it held the drain up
// mid-burst. Any other service's thread looks at the heap after its passes.
TEST(AuditServiceTest, TheRingsThreadNeverLooksAtTheHeap) {
    Passes other;
    OtherService control(other);
    // The looks are rationed process-wide (one per 100 ms): the control's
    // thread is seen once its turn comes.
    runUntil(control, other, [&] { return other.count > 0 && looked(other.thread); });
    ASSERT_TRUE(looked(other.thread)) << "the heap looks are not seen: the test sees nothing";
    forgetLookers();

    Passes audit;
    qnova_audit::AuditService service(std::make_unique<IdleListener>(audit), std::make_unique<NullExporter>());
    // Well over 100 ms of passes that went through: a service that kept house
    // would have looked several times.
    const auto start = std::chrono::steady_clock::now();
    runUntil(service, audit, [&] {
        return audit.count >= 20 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
    });
    EXPECT_FALSE(looked(audit.thread));
}
