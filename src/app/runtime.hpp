// The async runtime: a few worker threads for command tasks and a bounded pool for blocking
// work, so that the event-loop thread only ever runs the synchronous commands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane {

struct RuntimeLimits {
    std::size_t workers = 2;                         // command tasks only hand over, so few are needed
    std::size_t blocking = 64;                       // file, process and network work; further jobs queue
    std::chrono::milliseconds blocking_idle{10000};  // an idle blocking thread ends after this
};

// One unit of work. `cancel` runs in place of `run` when the runtime stops before the job
// started, so whoever waits on it still hears back.
struct Job {
    std::function<void()> run;
    std::function<void()> cancel;
};

class Runtime {
public:
    explicit Runtime(RuntimeLimits limits = {});
    ~Runtime();  // shutdown()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs a task on a worker thread.
    void spawn(Job job);
    // Runs blocking work on the pool, starting a new thread while under the limit.
    void spawn_blocking(Job job);

    // Stops taking work, cancels what has not started, waits for what runs. Idempotent; must
    // not be called from one of the runtime's own threads.
    void shutdown();

    // Numbers the tasks for failure descriptions.
    uint64_t next_task_id() { return m_next_id.fetch_add(1) + 1; }

    // Blocking threads now alive (idle ones end after RuntimeLimits::blocking_idle).
    std::size_t blocking_threads() const;

private:
    struct Pool {
        std::condition_variable wake;
        std::deque<Job> queue;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        std::size_t limit = 1;
        std::optional<std::chrono::milliseconds> retire_after;  // none: threads stay
    };
    void serve(Pool& pool);
    void submit(Pool& pool, Job job, bool grow);
    // Joins the threads that retired; call without the lock.
    void join_retired();

    mutable std::mutex m_mutex;
    bool m_stopping = false;
    Pool m_workers;
    Pool m_blocking;
    std::vector<std::thread> m_retired;  // ended or ending, not yet joined
    std::atomic<uint64_t> m_next_id{0};
};

}  // namespace morvane
