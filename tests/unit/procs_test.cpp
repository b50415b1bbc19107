#include "procs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace morvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A deadline beyond the clock's range is its end rather than a time in the past.
TEST(DeadlineAfter, HoldsAtTheClocksEnd) {
    using Clock = std::chrono::steady_clock;
    EXPECT_EQ(deadline_after(std::chrono::milliseconds::max()), Clock::time_point::max());
    const auto before = Clock::now();
    const auto soon = deadline_after(std::chrono::milliseconds(50));
    EXPECT_GE(soon, before + std::chrono::milliseconds(50));
    EXPECT_LE(soon, Clock::now() + std::chrono::milliseconds(50));
}

// Names and paths normalise to the file name, lower case, cut at the first dot, "_" as "-".
TEST(NormalizeProcessName, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"web_agent.exe", "web-agent"},
        {"WEB-AGENT", "web-agent"},
        {"C:\\Program Files\\WebAgent\\web-agent.1.2.exe", "web-agent"},
        {"/opt/x/Web_Agent.EXE", "web-agent"},
        {"webagent", "webagent"},
        {"/opt/web-agent/", ""},
        {"C:\\dir\\", ""},
        {".hidden", ""},
        {"Ärger_X.exe", "Ärger-x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_process_name(c.in), c.out) << c.in;
}

// A process is an agent by its normalised name, or by "web-agent"/"webagent" in its path.
TEST(MatchesAgent, ByNameOrPath) {
    const std::vector<std::string> names{"web-agent", "web_agent", "webagent"};
    struct Case {
        ProcessInfo process;
        bool match;
    } cases[] = {
        {{1, "Web_Agent.exe", std::nullopt, 0}, true},
        {{2, "webagent", std::nullopt, 0}, true},
        {{3, "node", std::filesystem::path("C:\\Apps\\WebAgent\\node.exe"), 0}, true},
        {{4, "node", std::filesystem::path("/opt/web-agent/bin/node"), 0}, true},
        {{5, "node", std::filesystem::path("/opt/web_agent/bin/node"), 0}, false},
        {{6, "node", std::nullopt, 0}, false},
        {{7, "web-agent-helper", std::nullopt, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches_agent(c.process, names), c.match) << c.process.pid;
}

// A configured name that normalises to nothing matches processes whose names do too.
TEST(MatchesAgent, EmptyConfiguredNameMatchesEmptyNames) {
    EXPECT_TRUE(matches_agent({1, ".svc", std::nullopt, 0}, {".x"}));
    EXPECT_FALSE(matches_agent({1, "svc", std::nullopt, 0}, {".x"}));
}

// The agents are kept in table order, with their three fields copied.
TEST(RunningAgents, KeepsOrderAndFields) {
    const std::vector<ProcessInfo> table{{9, "web-agent", std::filesystem::path("/a/web-agent"), 1},
                                         {3, "bash", std::nullopt, 1},
                                         {4, "webagent.exe", std::nullopt, 1}};
    EXPECT_THAT(running_agents(table, {"web-agent", "webagent"}),
                ElementsAre(RunningAgent{9, "web-agent", std::filesystem::path("/a/web-agent")},
                            RunningAgent{4, "webagent.exe", std::nullopt}));
}

// Paths compare alike across letter case, separators and trailing separators, nothing more.
TEST(SamePath, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"C:\\Apps\\Web-Agent.exe", "c:/apps/web-agent.EXE", true},
        {"/opt/agent/", "/opt/agent", true},
        {"/opt/agent\\\\", "/OPT/AGENT", true},
        {"/opt/x/../agent", "/opt/agent", false},
        {"/opt/agent", "/opt/agents", false},
        {"", "///", true},
        {"/opt/Ä", "/opt/ä", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// Only a lone agent running the target executable is spared; everything else is stopped.
TEST(PlanStop, Cases) {
    const std::filesystem::path target = "C:/Agents/1.0.5/web-agent.exe";
    EXPECT_EQ(plan_stop({{7, "web-agent.exe", std::filesystem::path("c:\\agents\\1.0.5\\WEB-AGENT.exe\\")}},
                        target),
              (StopPlan{{}, true}));
    EXPECT_EQ(plan_stop({{7, "web-agent.exe", std::nullopt}}, target), (StopPlan{{7}, false}));
    EXPECT_EQ(plan_stop({{7, "web-agent.exe", std::filesystem::path("C:/Other/web-agent.exe")}}, target),
              (StopPlan{{7}, false}));
    EXPECT_EQ(plan_stop({{9, "a", target}, {3, "b", target}}, target), (StopPlan{{3, 9}, false}));
    EXPECT_EQ(plan_stop({}, target), (StopPlan{{}, false}));
}

// A simulated table: kills are recorded and take effect after `lag` further readings.
struct SimTable {
    std::vector<ProcessInfo> procs;
    std::set<uint32_t> unkillable;
    int lag = 0;
    int reads = 0;
    std::vector<uint32_t> kills;
    std::map<uint32_t, int> dying;  // pid -> readings left

    ProcessTable table() {
        return ProcessTable{[this] {
                                ++reads;
                                for (auto it = dying.begin(); it != dying.end();) {
                                    if (it->second-- <= 0) {
                                        const uint32_t pid = it->first;
                                        std::erase_if(procs,
                                                      [pid](const ProcessInfo& p) { return p.pid == pid; });
                                        it = dying.erase(it);
                                    } else {
                                        ++it;
                                    }
                                }
                                return procs;
                            },
                            [this](uint32_t pid) {
                                kills.push_back(pid);
                                if (!unkillable.contains(pid)) dying[pid] = lag;
                            }};
    }
};

// An empty list returns at once without reading the table.
TEST(TerminateAndWait, EmptyListReadsNothing) {
    SimTable sim;
    EXPECT_THAT(terminate_and_wait(sim.table(), {}, std::chrono::seconds(5)), IsEmpty());
    EXPECT_EQ(sim.reads, 0);
}

// Ids already gone are neither killed nor reported; each listed id is killed once.
TEST(TerminateAndWait, SkipsEndedAndKillsOnce) {
    SimTable sim;
    sim.procs = {{10, "a", std::nullopt, 1}, {11, "b", std::nullopt, 1}};
    sim.lag = 2;  // gone only after a few checks, so the loop waits for them
    EXPECT_THAT(terminate_and_wait(sim.table(), {11, 99, 10, 11}, std::chrono::seconds(5)), IsEmpty());
    EXPECT_THAT(sim.kills, ElementsAre(11, 10));
    EXPECT_GE(sim.reads, 3);
}

// With time-out 0 it kills, reads once more and returns what still runs, in input order.
TEST(TerminateAndWait, ZeroTimeoutReturnsSurvivors) {
    SimTable sim;
    sim.procs = {{10, "a", std::nullopt, 1}, {11, "b", std::nullopt, 1}, {12, "c", std::nullopt, 1}};
    sim.unkillable = {12, 10};
    EXPECT_THAT(terminate_and_wait(sim.table(), {12, 11, 10}, std::chrono::milliseconds(0)),
                ElementsAre(12, 10));
    EXPECT_EQ(sim.reads, 2);
    EXPECT_THAT(sim.kills, ElementsAre(12, 11, 10));
}

// Survivors are reported after the time-out and are not killed a second time.
TEST(TerminateAndWait, SurvivorsAfterTimeout) {
    SimTable sim;
    sim.procs = {{10, "a", std::nullopt, 1}};
    sim.unkillable = {10};
    EXPECT_THAT(terminate_and_wait(sim.table(), {10}, std::chrono::milliseconds(300)), ElementsAre(10));
    EXPECT_THAT(sim.kills, ElementsAre(10));
    EXPECT_GE(sim.reads, 3);  // at least one 120 ms check beyond the first
}

// A time-out too long to count is waited out rather than overflowing into no wait at all.
TEST(TerminateAndWait, LongestTimeoutStillWaits) {
    SimTable sim;
    sim.procs = {{10, "a", std::nullopt, 1}};
    sim.lag = 1;
    EXPECT_THAT(terminate_and_wait(sim.table(), {10}, std::chrono::milliseconds::max()), IsEmpty());
}

// Only direct children are killed, never the process itself or its grandchildren.
TEST(KillChildren, DirectChildrenOnly) {
    SimTable sim;
    sim.procs = {{10, "agent", std::nullopt, 1},
                 {11, "child", std::nullopt, 10},
                 {12, "grandchild", std::nullopt, 11},
                 {13, "child2", std::nullopt, 10}};
    kill_children(sim.table(), 10);
    EXPECT_THAT(sim.kills, ElementsAre(11, 13));
}

}  // namespace
}  // namespace morvane
