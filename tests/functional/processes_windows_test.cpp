// Hidden launch, the Toolhelp process table, stopping and console reading with real Windows
// processes (the stand-in agent built for Windows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "library.hpp"
#include "platform_windows.hpp"
#include "unicode.hpp"
#include "windows_agents.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::running;

class WindowsProcesses : public test::AgentFolder {
protected:
    static bool runs(const fs::path& exe) {
        for (const auto& p : list_processes())
            if (p.exe && same_path(*p.exe, exe)) return true;
        return false;
    }

    // Lets a stand-in in "hold" mode end.
    static void release(const fs::path& exe) { std::ofstream(exe.parent_path() / "agent-release"); }
};

// A hidden agent is in the process table by id, by name and by path, is recognised as a
// WebAgent, runs in its own folder, and is gone within the stop deadline.
TEST_F(WindowsProcesses, HiddenAgentFoundByNameAndPathAndStopped) {
    const fs::path exe = make_agent("a", "listen", "Web_Agent.EXE");
    const uint16_t port = test::free_port();
    const uint32_t pid = start_hidden(exe, port);
    ASSERT_NE(pid, 0u);
    RealSystem real;
    ASSERT_TRUE(eventually([&] { return real.port_busy(port); }));

    const auto table = list_processes();
    const auto entry =
        std::find_if(table.begin(), table.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
    ASSERT_NE(entry, table.end());
    EXPECT_TRUE(ascii_iequals(entry->name, "Web_Agent.EXE")) << entry->name;
    ASSERT_TRUE(entry->exe.has_value());
    EXPECT_TRUE(same_path(*entry->exe, exe)) << entry->exe->string();
    EXPECT_EQ(entry->parent, GetCurrentProcessId());
    const auto agents = running_agents(table, Settings{}.agentProcessNames);
    EXPECT_TRUE(
        std::any_of(agents.begin(), agents.end(), [&](const RunningAgent& a) { return a.pid == pid; }));
    // Found by path alone too: a name no list holds, in a folder named for the agent.
    EXPECT_TRUE(matches_agent(ProcessInfo{pid, "x.exe", root / "WebAgent" / "x.exe"}, {"other"}));
    EXPECT_TRUE(same_path(fs::path(test::read_text(exe.parent_path() / "agent-cwd")), exe.parent_path()));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(terminate_and_wait({pid}, std::chrono::seconds(8)), ::testing::IsEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(real.port_busy(port));
}

// Only the direct children of a process are stopped.
TEST_F(WindowsProcesses, KillChildrenLeavesGrandchildren) {
    const fs::path exe = make_agent("tree", "tree");
    const uint32_t pid = start_hidden(exe, test::free_port());
    auto children_of = [](uint32_t parent) {
        std::vector<uint32_t> out;
        for (const auto& p : list_processes())
            if (p.parent == parent) out.push_back(p.pid);
        return out;
    };
    uint32_t child = 0, grandchild = 0;
    ASSERT_TRUE(eventually([&] {
        const auto c = children_of(pid);
        if (c.size() != 1) return false;
        const auto g = children_of(c[0]);
        if (g.size() != 1) return false;
        child = c[0];
        grandchild = g[0];
        return true;
    }));
    kill_children(pid);
    EXPECT_TRUE(eventually([&] { return !running(child); }));
    EXPECT_TRUE(running(pid));
    EXPECT_TRUE(running(grandchild));
}

// What stops this program from reading another's console: empty when it can read text there,
// null while that console is not there yet (just started) or holds nothing yet.
std::optional<std::string> console_refusal(uint32_t pid) {
    if (!AttachConsole(pid)) return std::nullopt;
    std::optional<std::string> refused;
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out == INVALID_HANDLE_VALUE)
        refused = "CreateFileW(CONOUT$): " + win::error_text(GetLastError());
    else if (!GetConsoleScreenBufferInfo(out, &info))
        refused = "GetConsoleScreenBufferInfo: " + win::error_text(GetLastError());
    else if (info.dwCursorPosition.X != 0 || info.dwCursorPosition.Y != 0)
        refused = "";
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    FreeConsole();
    return refused;
}

// The text an agent that failed at start wrote to its hidden console is read back. The test
// program drops its own console first, as the windowed program has none.
TEST_F(WindowsProcesses, ConsoleTextOfAnAgentThatFailed) {
    const fs::path exe = make_agent("e", "error");
    std::ofstream(exe.parent_path() / "agent-text")
        << "Error: listen EADDRINUSE 127.0.0.1:4\r\nPress any key to continue . . . ";
    FreeConsole();
    const uint32_t pid = start_hidden(exe, test::free_port());
    ASSERT_NE(pid, 0u);
    // The agent has written once its console shows text, or the system has said why it cannot
    // be read; Wine, for one, gives a hidden program started from a program without a console
    // a console that others cannot read.
    std::optional<std::string> refused;
    EXPECT_TRUE(eventually([&] { return (refused = console_refusal(pid)).has_value(); }))
        << "the agent's console never showed its text";
    if (refused && !refused->empty() && test::wine_version())
        GTEST_SKIP() << "Wine " << test::wine_version()
                     << " does not let the program read the agent's console (" << *refused << ")";
    RealSystem real;
    const auto text = real.early_output(pid);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "Error: listen EADDRINUSE 127.0.0.1:4 Press any key to continue . . .");
    EXPECT_EQ(GetConsoleWindow(), nullptr) << "the program stays without a console";
}

// A process that has ended has no console to read, and the program is left unattached.
TEST_F(WindowsProcesses, ConsoleOfAnEndedProcessIsNothing) {
    const fs::path exe = make_agent("x", "exit");
    const uint32_t pid = start_hidden(exe, test::free_port());
    ASSERT_TRUE(eventually([&] { return !running(pid); }));
    EXPECT_EQ(read_console_text(pid), std::nullopt);
    RealSystem real;
    EXPECT_EQ(real.early_output(pid), std::nullopt);
}

// A bare system tool name never runs a file of that name planted in the current folder or in a
// relative PATH entry: system tools come from the system folder.
TEST_F(WindowsProcesses, SystemToolsComeFromTheSystemFolder) {
    const fs::path planted = make_agent("planted", "never", "rundll32.exe");
    make_agent("planted", "never", "taskkill.exe");
    const fs::path before = fs::current_path();
    fs::current_path(planted.parent_path());
    testing::EnvGuard path;
    path.set("PATH", ".;" + testing::get_env("PATH").value_or(""));

    EXPECT_EQ(win::locate_program("rundll32"), win::system_folder() / "rundll32.exe");
    EXPECT_EQ(win::locate_program("rundll32.exe"), win::system_folder() / "rundll32.exe");
    ASSERT_TRUE(start_reaped_process("rundll32", {}).ok());
    const fs::path victim = make_agent("victim", "never");
    const uint32_t other = start_hidden(victim, test::free_port());
    kill_process(other);
    // By its file rather than its id, which the system may hand to a new process at once.
    EXPECT_TRUE(eventually([&] { return !runs(victim); }));
    // The system's rundll32 ends at once without arguments; a planted copy would keep running.
    // Only this program's own child counts: the prefix may run a rundll32 of its own.
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : list_processes())
            if (p.parent == GetCurrentProcessId() && ascii_iequals(p.name, "rundll32.exe")) return false;
        return true;
    }));
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(planted.parent_path() / "agent-cwd")) << "a planted tool ran";
}

// A started tool inherits only its own standard handles: an inheritable pipe end this program
// holds elsewhere (another import's, a probe's) is not handed to it, so that pipe ends as soon
// as this program closes its end, while the tool still runs.
TEST_F(WindowsProcesses, ToolsInheritOnlyTheirOwnHandles) {
    const fs::path slow = make_agent("slow", "hold");
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

    std::thread tool([&] { EXPECT_TRUE(run_tool(kZipLabel, ToolCommand{{{slow, {}}}, {}}).ok()); });
    EXPECT_TRUE(eventually([&] { return runs(slow); }));
    CloseHandle(write_end);
    DWORD available = 0;
    const BOOL open = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    const bool still_running = runs(slow);
    release(slow);
    tool.join();
    CloseHandle(read_end);
    EXPECT_FALSE(open) << "the tool holds this program's pipe end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(still_running);
}

// Two tools run at once, each with its own error pipe: the quick one's error text comes back
// while the slow one runs, and neither receives the other's pipe ends.
TEST_F(WindowsProcesses, ConcurrentToolsKeepTheirPipes) {
    const fs::path slow = make_agent("slow", "hold");
    const fs::path failing = make_agent("fail", "fail");
    std::ofstream(failing.parent_path() / "agent-text") << "  arquivo corrompido \r\n";
    std::thread slow_tool([&] { EXPECT_TRUE(run_tool(kMsiLabel, ToolCommand{{{slow, {}}}, {}}).ok()); });
    EXPECT_TRUE(eventually([&] { return runs(slow); }));
    for (int i = 0; i < 5; ++i) {
        // The slow tool runs until it is let go, so a quick one that waited for it would not
        // come back at all.
        auto quick = std::async(std::launch::async, [&] {
            return run_tool(kExeLabel, ToolCommand{{{failing, {"/S"}}}, {}});
        });
        const bool back = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(back) << "the quick tool waited for the slow one";
        EXPECT_TRUE(runs(slow));
        if (!back) release(slow);
        const auto result = quick.get();
        EXPECT_FALSE(result.ok());
        if (!result.ok())
            EXPECT_EQ(result.error().text(), "falha ao extrair o instalador .exe: arquivo corrompido");
        if (!back) break;
    }
    release(slow);
    slow_tool.join();
}

// A tool that cannot be found is an error naming the tool, not a search elsewhere.
TEST_F(WindowsProcesses, MissingToolIsAnExtractError) {
    const auto r = run_tool(kZipLabel, ToolCommand{{{"no-such-tool-anywhere", {"-xf"}}}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LibraryError::Kind::Extract);
}

}  // namespace
}  // namespace morvane
