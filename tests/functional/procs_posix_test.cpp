#include "procs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_fixture.hpp"
#include "as_user.hpp"
#include "launcher.hpp"
#include "winproc.hpp"

namespace morvane {
namespace {

using test::eventually;
using test::free_port;
using test::reaped;
using test::running;
namespace fs = std::filesystem;

class HiddenAgent : public test::AgentFolder {
protected:
    // For agents whose name does not matter: a Morvane on this machine stops every process
    // named like a WebAgent, and these must live until their test ends them.
    static constexpr const char* kOwnName = "agent-under-test";

    uint32_t start(const fs::path& exe, uint16_t port) {
        auto pid = create_hidden_process(exe, {"--tray", "--port", std::to_string(port)}, exe.parent_path());
        EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error().error.message());
        return pid.ok() ? pid.value() : 0;
    }

    std::optional<ProcessInfo> find(uint32_t pid) {
        for (auto& p : list_processes())
            if (p.pid == pid) return p;
        return std::nullopt;
    }

    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The session and the process group of a process, from /proc.
    std::pair<long, long> session_of(uint32_t pid) {
        const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        rest >> state >> ppid >> pgrp >> session;
        return {session, pgrp};
    }
};

// A hidden agent runs in its own folder and session, is listed with its name, path and parent,
// is recognised as a WebAgent, listens, and is gone within the deadline once stopped.
TEST_F(HiddenAgent, ListedRecognisedAndStopped) {
    const fs::path exe = make_agent("1.0.5", "listen");
    const uint16_t port = free_port();
    const uint32_t pid = start(exe, port);
    ASSERT_NE(pid, 0u);
    RealSystem real;
    ASSERT_TRUE(eventually([&] { return real.port_busy(port); }));

    const auto info = find(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "web-agent");
    ASSERT_TRUE(info->exe);
    EXPECT_TRUE(same_path(*info->exe, exe));
    EXPECT_EQ(info->parent, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(session_of(pid), (std::pair<long, long>{pid, pid}));
    EXPECT_EQ(read(exe.parent_path() / "agent-cwd"), exe.parent_path().string());

    const auto agents = running_agents(list_processes(), Settings{}.agentProcessNames);
    EXPECT_TRUE(
        std::any_of(agents.begin(), agents.end(), [&](const RunningAgent& a) { return a.pid == pid; }));
    EXPECT_TRUE(plan_stop({RunningAgent{info->pid, info->name, info->exe}}, exe).target_only);

    EXPECT_THAT(terminate_and_wait({pid}, std::chrono::seconds(8)), ::testing::IsEmpty());
    EXPECT_FALSE(running(pid));
    EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "state " << test::process_state(pid);
    EXPECT_TRUE(eventually([&] { return !real.port_busy(port); }));
}

// A long name is completed from the executable's file name, with invalid UTF-8 replaced.
TEST_F(HiddenAgent, LongNameFromExecutableIsText) {
    const std::string file = "agent-long-name\xFF-x";  // 15 bytes, then a byte that is no UTF-8
    const uint32_t pid = start(make_agent("long", "never", file), free_port());
    std::optional<ProcessInfo> info;
    ASSERT_TRUE(eventually([&] { return (info = find(pid)).has_value(); }));
    EXPECT_EQ(info->name, "agent-long-name\xEF\xBF\xBD-x");
}

// A process not named like an agent is recognised by "webagent" in its executable's path.
TEST_F(HiddenAgent, RecognisedByPath) {
    const fs::path exe = make_agent("WebAgent/1.0.9", "never", "svc-host");
    const uint32_t pid = start(exe, free_port());
    ASSERT_TRUE(eventually([&] { return running(pid); }));
    const auto agents = running_agents(list_processes(), Settings{}.agentProcessNames);
    const auto it =
        std::find_if(agents.begin(), agents.end(), [&](const RunningAgent& a) { return a.pid == pid; });
    ASSERT_NE(it, agents.end());
    EXPECT_EQ(it->name, "svc-host");
}

// Stopping the children of an agent leaves the agent and its grandchild running.
TEST_F(HiddenAgent, KillChildrenLeavesGrandchildren) {
    const fs::path exe = make_agent("tree", "tree", kOwnName);
    const uint32_t pid = start(exe, free_port());
    uint32_t child = 0, grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : list_processes())
            if (p.parent == pid) child = p.pid;
        for (const auto& p : list_processes())
            if (child && p.parent == child) grandchild = p.pid;
        return grandchild != 0;
    }));
    kill_children(pid);
    EXPECT_TRUE(eventually([&] { return !running(child); }));
    EXPECT_TRUE(running(grandchild));
    EXPECT_TRUE(running(pid));
}

// An agent's start-up text is read as one line, and stays readable once the agent has ended.
TEST_F(HiddenAgent, ConsoleTextOfAnAgentThatFailed) {
    const fs::path exe = make_agent("err", "error", kOwnName);
    const uint16_t port = free_port();
    const uint32_t pid = start(exe, port);
    RealSystem real;
    const auto text = real.early_output(pid);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Error: listen EADDRINUSE: address already in use 127.0.0.1:" + std::to_string(port) +
                         " Press any key to continue . . .");
    EXPECT_TRUE(running(pid));  // it waits for a key, as the real one does
    EXPECT_THAT(real.terminate({pid}, std::chrono::seconds(8)), ::testing::IsEmpty());
    EXPECT_EQ(read_console_text(pid), text);
}

// A quiet agent is watched for the whole two seconds; one that ends silently is given up on.
TEST_F(HiddenAgent, EarlyOutputOfQuietAndEndedAgents) {
    RealSystem real;
    const uint32_t quiet = start(make_agent("quiet", "never", kOwnName), free_port());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(real.early_output(quiet), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    EXPECT_TRUE(running(quiet));

    const uint32_t gone = start(make_agent("gone", "exit", kOwnName), free_port());
    EXPECT_EQ(real.early_output(gone), std::nullopt);
    EXPECT_FALSE(running(gone));
    EXPECT_TRUE(eventually([&] { return reaped(gone); })) << "state " << test::process_state(gone);
}

// An agent that writes its reason and ends is explained at once, from its capture.
TEST_F(HiddenAgent, EarlyOutputOfAnAgentThatEnded) {
    RealSystem real;
    const uint16_t port = free_port();
    const uint32_t pid = start(make_agent("ended", "error-exit", kOwnName), port);
    ASSERT_TRUE(eventually([&] { return reaped(pid); })) << "state " << test::process_state(pid);
    EXPECT_EQ(real.early_output(pid), "Error: listen EADDRINUSE: address already in use 127.0.0.1:" +
                                          std::to_string(port) + " Press any key to continue . . .");
}

// When an agent writes an error, its direct children are stopped, not its grandchildren nor
// the agent itself.
TEST_F(HiddenAgent, EarlyOutputStopsDirectChildren) {
    const uint32_t pid = start(make_agent("tree-error", "tree-error", kOwnName), free_port());
    uint32_t child = 0, grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : list_processes())
            if (p.parent == pid) child = p.pid;
        for (const auto& p : list_processes())
            if (child && p.parent == child) grandchild = p.pid;
        return grandchild != 0;
    }));
    RealSystem real;
    ASSERT_TRUE(real.early_output(pid));
    EXPECT_TRUE(eventually([&] { return !running(child); }));
    EXPECT_TRUE(running(grandchild));
    EXPECT_TRUE(running(pid));
}

// Without a capture file the agent is not started: its reasons would be lost.
TEST_F(HiddenAgent, CaptureThatCannotBeMadeFailsTheStart) {
    const fs::path exe = make_agent("no-capture", "never");
    std::ofstream(root / "home" / "logs") << "a file where the folder should be";
    auto started = create_hidden_process(exe, {"--tray"}, exe.parent_path());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().error.value(), ENOTDIR);
    for (const auto& p : list_processes()) EXPECT_FALSE(p.exe && same_path(*p.exe, exe)) << p.pid;
    RealSystem real;
    auto spawned = real.spawn_agent(LaunchCommand{exe, {"--tray"}});
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().kind, LaunchError::Kind::Spawn);
    EXPECT_EQ(spawned.error().text(), "falha ao iniciar o WebAgent: não foi possível criar a pasta " +
                                          (root / "home" / "logs").string() + ": Not a directory");
}

// A data folder the user cannot write is named as what failed, not the agent.
TEST_F(HiddenAgent, ReadOnlyDataFolderIsNamed) {
    MORVANE_AS_ORDINARY_USER();
    const fs::path exe = make_agent("read-only-home", "never");
    ASSERT_EQ(::chmod((root / "home").c_str(), 0555), 0);
    RealSystem real;
    auto spawned = real.spawn_agent(LaunchCommand{exe, {"--tray", "--port", "21021"}});
    ::chmod((root / "home").c_str(), 0755);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().text(), "falha ao iniciar o WebAgent: não foi possível criar a pasta " +
                                          (root / "home" / "logs").string() + ": Permission denied");
}

// A program that is missing, a folder or not executable is refused with the system's reason.
TEST_F(HiddenAgent, StartFailures) {
    const fs::path plain = root / "plain" / "web-agent";
    fs::create_directories(plain.parent_path());
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    fs::create_directories(root / "folder" / "web-agent");

    struct Case {
        fs::path program;
        int error;
    } cases[] = {
        {root / "missing" / "web-agent", ENOENT}, {plain, EACCES}, {root / "folder" / "web-agent", EACCES}};
    for (const auto& c : cases) {
        auto r = create_hidden_process(c.program, {"--tray"}, c.program.parent_path());
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().error.value(), c.error) << c.program;
    }
    RealSystem real;
    auto spawned = real.spawn_agent(LaunchCommand{plain, {"--tray", "--port", "21021"}});
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().text(),
              "falha ao iniciar o WebAgent: " + plain.string() + " --tray --port 21021: Permission denied");
}

// The program never counts itself among the WebAgents, even when its own path or name looks like
// one, so an activation cannot stop the program that runs it.
TEST_F(HiddenAgent, NeverItsOwnAgent) {
    RealSystem real;
    const auto self = static_cast<uint32_t>(::getpid());
    const auto table = real.processes();
    EXPECT_TRUE(
        std::none_of(table.begin(), table.end(), [&](const ProcessInfo& p) { return p.pid == self; }));
    EXPECT_TRUE(running(self));  // the full process table still lists it
}

// `exists` holds for files only; `port_busy` only for a port someone listens on.
TEST_F(HiddenAgent, ExistsAndPortBusy) {
    RealSystem real;
    const fs::path exe = make_agent("x", "never");
    EXPECT_TRUE(real.exists(exe));
    EXPECT_FALSE(real.exists(exe.parent_path()));
    EXPECT_FALSE(real.exists(root / "nothing"));
    EXPECT_FALSE(real.port_busy(free_port()));
}

}  // namespace
}  // namespace morvane
