// The worker threads and the blocking pool behind the asynchronous commands.
#include "runtime.hpp"

#include <algorithm>

namespace morvane {

Runtime::Runtime(RuntimeLimits limits) {
    // A limit of 0 is raised to 1, since a pool without threads would leave its jobs queued until
    // shutdown.
    m_workers.limit = std::max<std::size_t>(limits.workers, 1);
    m_blocking.limit = std::max<std::size_t>(limits.blocking, 1);
    m_blocking.retire_after = limits.blocking_idle;
    // Workers start at once; blocking threads only when work arrives.
    std::lock_guard lock(m_mutex);
    // The new threads block on the mutex held here until the whole list is filled.
    for (std::size_t i = 0; i < m_workers.limit; ++i)
        m_workers.threads.emplace_back([this] { serve(m_workers); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::spawn(Job job) {
    submit(m_workers, std::move(job), false);
}

void Runtime::spawn_blocking(Job job) {
    submit(m_blocking, std::move(job), true);
}

// Queues the job, or cancels it on the calling thread once the runtime is stopping. Also joins
// threads that have retired since the last submit.
void Runtime::submit(Pool& pool, Job job, bool grow) {
    join_retired();
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            pool.queue.push_back(std::move(job));
            // A thread is added when the waiting ones cannot cover the queue. With one idle
            // thread, a first job adds none (1 < 1 fails), but a second one queued before that
            // thread wakes does (1 < 2).
            if (grow && pool.idle < pool.queue.size() && pool.threads.size() < pool.limit)
                pool.threads.emplace_back([this, &pool] { serve(pool); });
            pool.wake.notify_one();
            return;
        }
    }
    // Reached with the lock released, so the callback may call back into the runtime.
    if (job.cancel) job.cancel();
}

void Runtime::serve(Pool& pool) {
    std::unique_lock lock(m_mutex);
    const auto has_work = [&] { return m_stopping || !pool.queue.empty(); };
    for (;;) {
        ++pool.idle;
        bool woken = true;
        if (pool.retire_after)
            woken = pool.wake.wait_for(lock, *pool.retire_after, has_work);
        else
            pool.wake.wait(lock, has_work);
        --pool.idle;
        // Checked before the queue, so stopping wins over remaining work; `shutdown` has already
        // taken those jobs out to cancel them.
        if (m_stopping) return;
        if (!woken) {
            // Idle too long: leave the pool; the next submit or the shutdown joins this thread.
            auto self = std::find_if(pool.threads.begin(), pool.threads.end(), [](const std::thread& t) {
                return t.get_id() == std::this_thread::get_id();
            });
            if (self != pool.threads.end()) {
                // A thread cannot join itself, so it hands over its handle. Removing it from
                // `threads` also frees a place under the limit.
                m_retired.push_back(std::move(*self));
                pool.threads.erase(self);
            }
            return;
        }
        Job job = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        try {
            if (job.run) job.run();
        } catch (...) {
            // Command jobs catch their own failures; anything else must not end the program.
        }
        job = Job{};  // release what the job holds outside the lock
        lock.lock();
    }
}

void Runtime::join_retired() {
    std::vector<std::thread> retired;
    {
        std::lock_guard lock(m_mutex);
        retired.swap(m_retired);
    }
    // Joined outside the lock, as a retiring thread still holds the mutex until it leaves `serve`.
    for (auto& t : retired) t.join();
}

void Runtime::shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Repeated calls, including the destructor's after an explicit shutdown, end here.
        if (m_stopping && m_workers.threads.empty() && m_blocking.threads.empty() && m_retired.empty())
            return;
        m_stopping = true;
        for (auto& t : m_retired) threads.push_back(std::move(t));
        m_retired.clear();
        for (Pool* pool : {&m_workers, &m_blocking}) {
            for (auto& job : pool->queue) dropped.push_back(std::move(job));
            pool->queue.clear();
            for (auto& t : pool->threads) threads.push_back(std::move(t));
            pool->threads.clear();
        }
        m_workers.wake.notify_all();
        m_blocking.wake.notify_all();
    }
    // Cancelled before the joins, because a running job may be waiting for one of these.
    for (auto& job : dropped)
        if (job.cancel) job.cancel();
    for (auto& t : threads) t.join();
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(m_mutex);
    return m_blocking.threads.size();
}

}  // namespace morvane
