#pragma once
// Base of every service: owns one listener and one exporter and runs the
// service loop on a thread of its own (pull a batch, process it, export it).
// Owners hold the concrete service type: the destructor is not virtual, and
// every derived destructor calls waitThreadComplete() first so the loop never
// runs on a half-destroyed service.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qnova/lib/utils/Diagnostics.h"
#include "runtime/HeapPolicy.h"
#include "transport/IEventExporter.h"
#include "transport/IEventListener.h"

template <typename In, typename Out>
class IService {
public:
    // What the loop does for the whole process after each pass that went
    // through; nothing when null.
    using Housekeeping = void (*)();

    // The kernel keeps at most this many bytes of a thread's name.
    static constexpr std::size_t MAX_THREAD_NAME = 15;

    IService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter)
        : IService(std::move(listener), std::move(exporter), "qnova-service") {}
    // `threadName` names the service thread, so that per-thread views of the
    // agent (top -H, perf, /proc/<pid>/task) show which service is busy; it
    // is cut to MAX_THREAD_NAME bytes. `housekeeping` is the heap give-back
    // unless the service must never be held up by it: it locks every arena in
    // turn and can take a quarter of a second, so the thread that drains the
    // kernel's ring passes null and the other services' loops do it.
    IService(std::unique_ptr<IEventListener> listener, std::unique_ptr<IEventExporter> exporter,
             std::string threadName, Housekeeping housekeeping = &giveBackFreeHeap)
        : m_listener(std::move(listener)),
          m_exporter(std::move(exporter)),
          m_threadName(std::move(threadName).substr(0, MAX_THREAD_NAME)),
          m_housekeeping(housekeeping) {}
    IService(const IService&) = delete;
    IService& operator=(const IService&) = delete;

    ~IService() { waitThreadComplete(); }

    virtual std::vector<Out> process(std::vector<In> batch) = 0;

    // Starts the loop once; a second call is ignored. Only the start-up thread calls it.
    void startThread() {
        if (m_running.load()) {
            return;
        }
        m_running.store(true);
        try {
            m_thread = std::jthread([this] {
                // Named from inside: a name set from the start-up thread could
                // come after the thread's first pass, and a failure here
                // costs only the name.
                ::pthread_setname_np(::pthread_self(), m_threadName.c_str());
                entrypoint(m_running);
            });
        } catch (...) {
            m_running.store(false);
            throw;
        }
    }

    // One bad batch costs one pass, not the service: an exception from the
    // listener, process or the exporter drops that batch, is reported
    // (rate-limited) and the loop goes on, backing off from 100 ms to 1 s while
    // passes keep failing so a listener that fails at once does not spin.
    void entrypoint(const std::atomic<bool>& running) {
        std::chrono::milliseconds backoff{0};
        while (running.load()) {
            try {
                m_exporter->exportData(process(m_listener->getLogs()));
                backoff = std::chrono::milliseconds{0};
                if (m_housekeeping != nullptr) {
                    m_housekeeping();
                }
            } catch (const std::exception& e) {
                const std::string name = serviceName();
                qnova_lib::reporter().report(name, name + ": pass failed, batch dropped: " + e.what());
                backoff = backoff.count() == 0 ? std::chrono::milliseconds{100}
                                               : std::min(backoff * 2, std::chrono::milliseconds{1000});
                std::unique_lock<std::mutex> lock(m_stopMutex);
                m_stopped.wait_for(lock, backoff, [&] { return !running.load(); });
            }
            // A loss total held back by the rate limit goes out when its
            // window ends, even if the loss has stopped and its reporter
            // never speaks again.
            qnova_lib::reporter().flush();
        }
        qnova_lib::reporter().flushAll();
    }

    // Joins the service thread when there is one. On a running service this
    // blocks until stop() is called (the agent never calls it).
    void waitThreadComplete() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Clears the running flag: the loop ends after the pass in progress.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_running.store(false);
        }
        m_stopped.notify_all();
    }

    bool isRunning() const { return m_running.load(); }

protected:
    std::unique_ptr<IEventListener> m_listener;
    std::unique_ptr<IEventExporter> m_exporter;

private:
    std::string serviceName() const {
        int status = 0;
        const char* mangled = typeid(*this).name();
        std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        return status == 0 && name ? std::string(name.get()) : std::string(mangled);
    }

    const std::string m_threadName;
    const Housekeeping m_housekeeping;
    std::atomic<bool> m_running{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    // Declared last: destroyed (joined) before the members the loop uses.
    std::jthread m_thread;
};
