// The WebApp server fixture's start: a start that fails leaves no thread of it behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "webapp_server.hpp"

namespace morvane {
namespace {

std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// With no time given to start, the constructor mostly fails; whether it failed or not, once it
// has returned and the server is gone, the process is back to its own threads.
TEST(WebAppServerStart, FailedStartLeavesNoThread) {
    const std::size_t before = process_threads();
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            test::WebAppServer server("/webapp/", std::chrono::milliseconds(0));
        } catch (const std::runtime_error&) {
            ++failed;
        }
        // A joined thread may take a moment to leave the process's list.
        bool back = false;
        for (int wait = 0; wait < 200 && !back; ++wait) {
            back = process_threads() == before;
            if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(back) << "round " << i << ": " << process_threads() << " threads, " << before
                          << " before";
    }
    EXPECT_GT(failed, 0);
    // A normal start still works.
    test::WebAppServer server;
    EXPECT_GT(server.port(), 0);
}

}  // namespace
}  // namespace morvane
