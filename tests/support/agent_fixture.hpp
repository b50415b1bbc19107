// Real test WebAgents in a temporary folder: copies of the stand-in agent program with a
// chosen behaviour, a free loopback port, and a clean-up that leaves no process behind.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "launcher.hpp"
#include "procs.hpp"

namespace morvane::test {

namespace fs = std::filesystem;

inline const fs::path kAgentBinary = fs::path(MORVANE_BIN_DIR) / "web-agent";

// A port nobody listens on right now.
inline uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool running(uint32_t pid) {
    for (const auto& p : list_processes())
        if (p.pid == pid) return true;
    return false;
}

// Whether the process has ended and been collected: no entry in /proc, not even a zombie's. The
// process list leaves zombies out, so it cannot tell.
inline bool reaped(uint32_t pid) {
    std::error_code ec;
    return !fs::exists("/proc/" + std::to_string(pid), ec);
}

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when there is no such process.
inline char process_state(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits, bounded, until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The real machine, with the process table narrowed to programs under one folder: the launch
// stops every WebAgent it sees, and on a shared machine it must see only this test's own.
class FolderScopedSystem : public SystemOps {
public:
    explicit FolderScopedSystem(fs::path folder) : m_folder(std::move(folder)) {}
    std::vector<ProcessInfo> processes() override {
        auto all = m_real.processes();
        std::erase_if(all, [&](const ProcessInfo& p) {
            return !p.exe || !p.exe->string().starts_with(m_folder.string());
        });
        return all;
    }
    std::vector<uint32_t> terminate(const std::vector<uint32_t>& pids,
                                    std::chrono::milliseconds timeout) override {
        return m_real.terminate(pids, timeout);
    }
    Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand& command) override {
        return m_real.spawn_agent(command);
    }
    Result<BrowserRoute, LaunchError> open_url(const std::string& url,
                                               const std::optional<std::filesystem::path>& browser) override {
        return m_real.open_url(url, browser);
    }
    bool exists(const std::filesystem::path& path) override { return m_real.exists(path); }
    bool port_busy(uint16_t port) override { return m_real.port_busy(port); }
    std::optional<std::string> early_output(uint32_t pid) override { return m_real.early_output(pid); }

private:
    RealSystem m_real;
    fs::path m_folder;
};

// A temporary folder that is also the data directory, so captured agent output lands in it.
// Every process whose executable lies in the folder is killed when the test ends.
class AgentFolder : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() /
               ("morvane-agents-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(root / "home");
        // Grandchildren of agents come back to this process when their parent dies, so they
        // can be collected here instead of lingering as zombies.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("MORVANE_HOME", (root / "home").c_str(), 1);
    }

    void TearDown() override {
        for (const auto& p : list_processes())
            if (p.exe && p.exe->string().starts_with(root.string()))
                ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        EXPECT_TRUE(eventually([&] {
            for (const auto& p : list_processes())
                if (p.exe && p.exe->string().starts_with(root.string())) return false;
            return true;
        })) << "a test process outlived its test";
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::unsetenv("MORVANE_HOME");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A copy of the stand-in agent, named `name`, in its own folder, behaving as `mode`.
    fs::path make_agent(const std::string& folder, const std::string& mode,
                        const std::string& name = "web-agent") {
        const fs::path dir = root / folder;
        fs::create_directories(dir);
        const fs::path exe = dir / name;
        fs::copy_file(kAgentBinary, exe, fs::copy_options::overwrite_existing);
        std::ofstream(dir / "agent-mode") << mode;
        return exe;
    }
};

}  // namespace morvane::test
