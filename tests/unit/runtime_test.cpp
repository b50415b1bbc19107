#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace morvane {
namespace {

// The blocking pool never grows past its limit; the extra jobs wait their turn and all run.
TEST(Runtime, BlockingPoolIsBounded) {
    Runtime runtime(RuntimeLimits{1, 3});
    std::latch release(1);
    std::latch done(10);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 10; ++i)
        runtime.spawn_blocking(Job{[&] {
                                       int now = ++running;
                                       for (int p = peak.load();
                                            now > p && !peak.compare_exchange_weak(p, now);) {
                                       }
                                       release.wait();
                                       --running;
                                       done.count_down();
                                   },
                                   {}});
    EXPECT_LE(runtime.blocking_threads(), 3u);
    release.count_down();
    done.wait();
    EXPECT_LE(peak.load(), 3);
    EXPECT_EQ(runtime.blocking_threads(), 3u);
}

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits, bounded, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// After a burst the idle blocking threads end, and the pool grows again, up to its limit,
// when work returns.
TEST(Runtime, IdleBlockingThreadsRetire) {
    const std::size_t before = process_threads();
    Runtime runtime(RuntimeLimits{1, 4, std::chrono::milliseconds(50)});
    for (int round = 0; round < 2; ++round) {
        std::latch release(1);
        std::latch done(6);
        for (int i = 0; i < 6; ++i)
            runtime.spawn_blocking(Job{[&] {
                                           release.wait();
                                           done.count_down();
                                       },
                                       {}});
        EXPECT_EQ(runtime.blocking_threads(), 4u);
        release.count_down();
        done.wait();
        EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() == 0; }))
            << runtime.blocking_threads();
        // Only the one worker is left of the runtime's threads.
        EXPECT_TRUE(eventually([&] { return process_threads() == before + 1; })) << process_threads();
    }
}

// Tasks run off the caller's thread, on a bounded set of workers.
TEST(Runtime, TasksRunOnWorkers) {
    Runtime runtime(RuntimeLimits{2, 1});
    std::mutex m;
    std::set<std::thread::id> threads;
    std::latch done(20);
    for (int i = 0; i < 20; ++i)
        runtime.spawn(Job{[&] {
                              std::lock_guard lock(m);
                              threads.insert(std::this_thread::get_id());
                              done.count_down();
                          },
                          {}});
    done.wait();
    EXPECT_LE(threads.size(), 2u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// Destroying the runtime waits for running jobs, cancels queued ones, and work handed in
// afterwards is cancelled at once; an escaping exception does not end the program.
TEST(Runtime, ShutdownJoinsAndCancels) {
    std::atomic<bool> finished{false};
    std::atomic<int> cancelled{0};
    std::latch started(1);
    {
        Runtime runtime(RuntimeLimits{1, 1});
        runtime.spawn_blocking(Job{[] { throw std::runtime_error("ignored"); }, {}});
        runtime.spawn_blocking(Job{[&] {
                                       started.count_down();
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       finished = true;
                                   },
                                   [&] { ++cancelled; }});
        started.wait();
        runtime.spawn_blocking(Job{[] { FAIL() << "must not start"; }, [&] { ++cancelled; }});
        runtime.spawn(Job{{}, {}});
        runtime.shutdown();
        EXPECT_TRUE(finished);
        EXPECT_EQ(cancelled, 1);
        runtime.spawn(Job{[] { FAIL() << "stopped"; }, [&] { ++cancelled; }});
        EXPECT_EQ(cancelled, 2);
    }
    EXPECT_EQ(cancelled, 2);
}

}  // namespace
}  // namespace morvane
