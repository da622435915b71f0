// One service hop over loopback UDP: a "socket" exporter sends a burst of
// 10,000 event datagrams while a "socket" listener on the same host receives
// and parses them, as the default configuration wires the audit service to
// the analysis services.
//
// The listener returns a batch at most UDPSocketEventListener::BATCH_TIME
// after its first datagram (sooner when the batch is full), so the iteration
// time, measured by hand to the return of the batch that completes the
// burst, can exceed the hop's own time by up to that much: the events/s
// figure is a lower bound, the CPU figures are exact.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchEvents.h"
#include "bench/LoopbackPort.h"
#include "runtime/HeapPolicy.h"
#include "transport/UDPSocketEventExporter.h"
#include "transport/UDPSocketEventListener.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BURST = 10000;

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The exporter's side runs on a thread of its own for the whole benchmark, as
// a service thread does, and is handed one burst at a time.
class Sender {
public:
    Sender(int port, std::shared_ptr<UDPSocketSenders> senders)
        : m_exporter(port, std::move(senders)), m_thread([this] { run(); }) {}
    ~Sender() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void send(std::vector<dto::EventDto> burst) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_burst = std::move(burst);
            m_pending = true;
        }
        m_wake.notify_all();
    }
    // Waits until the burst handed over has gone out.
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return !m_pending; });
    }
    double cpuSeconds() const { return m_cpu.load(); }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_quit; });
            if (m_quit) {
                return;
            }
            std::vector<dto::EventDto> burst = std::move(m_burst);
            lock.unlock();
            const double start = threadCpuSeconds();
            m_exporter.exportData(std::move(burst));
            m_cpu.store(m_cpu.load() + threadCpuSeconds() - start);
            lock.lock();
            m_pending = false;
            m_wake.notify_all();
        }
    }

    UDPSocketEventExporter m_exporter;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<dto::EventDto> m_burst;
    bool m_pending = false;
    bool m_quit = false;
    std::atomic<double> m_cpu{0};
    std::thread m_thread;  // last: started once everything it uses exists
};

// Receives one burst; returns how many events arrived and when the last did.
std::pair<std::size_t, Clock::time_point> receiveBurst(UDPSocketEventListener& listener, Clock::time_point start) {
    std::size_t received = 0;
    Clock::time_point lastBatchEnd = start;
    while (received < BURST) {
        const std::vector<dto::EventDto> got = listener.getLogs();
        if (got.empty()) {
            break;  // a whole time-out without a datagram: the rest is lost
        }
        received += got.size();
        lastBatchEnd = Clock::now();
    }
    return {received, lastBatchEnd};
}

void BM_UdpHop_Burst10k(benchmark::State& state) {
    // The agent's heap settings: without them the allocator maps each batch's
    // vector afresh and the receiver's figure is mostly page faults the agent
    // does not take.
    setHeapPolicy();
    const int port = qnova_bench::freeLoopbackPort();
    const auto senders = std::make_shared<UDPSocketSenders>();
    UDPSocketEventListener listener(port, senders);
    Sender sender(port, senders);
    senders->complete();
    std::vector<dto::EventDto> burst;
    burst.reserve(BURST);
    for (std::size_t i = 0; i < BURST; ++i) {
        burst.push_back(qnova_bench::typicalProcessEvent(static_cast<std::uint32_t>(10000 + i), 4000));
    }
    // One burst first, unmeasured: both sides' memory is then in place, as in
    // an agent that has been running for a while.
    sender.send(burst);
    receiveBurst(listener, Clock::now());
    sender.wait();
    const double senderCpuBefore = sender.cpuSeconds();

    double receiverCpu = 0;
    std::size_t lost = 0;
    std::size_t worstLoss = 0;
    for (auto _ : state) {
        std::vector<dto::EventDto> batch = burst;
        const double receiverCpuStart = threadCpuSeconds();
        const Clock::time_point start = Clock::now();
        sender.send(std::move(batch));
        const auto [received, last] = receiveBurst(listener, start);
        receiverCpu += threadCpuSeconds() - receiverCpuStart;
        sender.wait();
        const std::size_t missing = BURST - received;
        lost += missing;
        worstLoss = std::max(worstLoss, missing);
        state.SetIterationTime(std::max(std::chrono::duration<double>(last - start).count(), 1e-6));
    }
    const double events = static_cast<double>(state.iterations() * BURST);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
    state.counters["lost_per_burst"] = static_cast<double>(lost) / static_cast<double>(state.iterations());
    state.counters["lost_worst_burst"] = static_cast<double>(worstLoss);
    state.counters["sender_events_per_cpu_s"] = events / (sender.cpuSeconds() - senderCpuBefore);
    state.counters["receiver_events_per_cpu_s"] = events / receiverCpu;
}

}  // namespace

BENCHMARK(BM_UdpHop_Burst10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
