#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "launcher.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process on a simulated clock: every reading costs `read_cost`, so the watch's own work
// adds up over its steps.
struct SimProcess {
    Clock::duration read_cost = 0ms;
    std::optional<Clock::duration> writes_at;  // when its console gets a text
    std::optional<Clock::duration> ends_at;
    std::string text = "Error: listen EADDRINUSE";

    Clock::time_point start{};
    Clock::time_point now{};
    Clock::duration slept_past_deadline = 0ms;
    int children_stopped = 0;

    Clock::duration elapsed() const { return now - start; }

    EarlyWatch watch() {
        return EarlyWatch{
            [this]() -> std::optional<std::string> {
                now += read_cost;
                if (writes_at && elapsed() >= *writes_at) return text;
                return std::string(" \n ");
            },
            [this] {
                now += read_cost;
                return !ends_at || elapsed() < *ends_at;
            },
            [this] { ++children_stopped; },
            [this] { return now; },
            [this](Clock::duration d) {
                const auto deadline = start + 2s;
                if (now + d > deadline)
                    slept_past_deadline = std::max(slept_past_deadline, now + d - deadline);
                now += d;
            },
        };
    }
};

struct Case {
    const char* name;
    SimProcess process;
    bool text_expected;
    Clock::duration ends_by;  // the watch is over by then
    int stops_expected;       // children stopped: only those of an agent still running
};

TEST(EarlyWatch, EndsOnItsDeadlineOrAtTheFirstWord) {
    const auto quiet = [](Clock::duration cost) {
        SimProcess p;
        p.read_cost = cost;
        return p;
    };
    const auto writes = [](Clock::duration at, Clock::duration cost) {
        SimProcess p;
        p.writes_at = at;
        p.read_cost = cost;
        return p;
    };
    const auto ends = [](Clock::duration at, std::optional<Clock::duration> wrote_at) {
        SimProcess p;
        p.ends_at = at;
        p.writes_at = wrote_at;
        p.read_cost = 1ms;
        return p;
    };
    const Case cases[] = {
        // Slow readings do not push the end past the deadline by a step each.
        {"quiet, free readings", quiet(0ms), false, 2000ms, 0},
        {"quiet, slow readings", quiet(7ms), false, 2000ms + 14ms, 0},
        {"quiet, readings slower than a step", quiet(250ms), false, 2000ms + 500ms, 0},
        {"writes after half a second", writes(500ms, 3ms), true, 630ms, 1},
        {"ends quietly", ends(300ms, std::nullopt), false, 410ms, 0},
        // Its last word, written just before it ended, is still read; its id may be
        // another process's by then, so nothing is stopped in its name.
        {"writes and ends between two looks", ends(401ms, 400ms), true, 410ms, 0},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = watch_early_output(c.process.watch());
        EXPECT_EQ(text.has_value(), c.text_expected);
        EXPECT_EQ(c.process.children_stopped, c.stops_expected);
        EXPECT_LE(c.process.elapsed(), c.ends_by);
        EXPECT_EQ(c.process.slept_past_deadline, 0ms);
    }
}

}  // namespace
}  // namespace morvane
