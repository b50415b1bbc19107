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

#include "folder_scoped_system.hpp"
#include "launcher.hpp"
#include "loopback_port.hpp"
#include "procs.hpp"

namespace morvane::test {

namespace fs = std::filesystem;

inline const fs::path kAgentBinary = fs::path(MORVANE_BIN_DIR) / "web-agent";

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

// POSIX paths compare by their bytes.
inline bool inside(const fs::path& path, const fs::path& folder) {
    return path.string().starts_with(folder.string());
}

using FolderScopedSystem = FolderScoped<inside>;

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
        return copy_agent(kAgentBinary, root / folder, name, mode);
    }
};

}  // namespace morvane::test
