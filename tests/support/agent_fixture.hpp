// Real test WebAgents in a temporary folder: copies of the stand-in agent program with a
// chosen behaviour, a free loopback port, and a clean-up that leaves no process behind.
#pragma once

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

#include <gtest/gtest.h>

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

// A temporary folder that is also the data directory, so captured agent output lands in it.
// Every process whose executable lies in the folder is killed when the test ends.
class AgentFolder : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("morvane-agents-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(root / "home");
        // Grandchildren of agents come back to this process when their parent dies, so they
        // can be collected here instead of lingering as zombies.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("MORVANE_HOME", (root / "home").c_str(), 1);
    }

    void TearDown() override {
        for (const auto& p : list_processes())
            if (p.exe && p.exe->string().starts_with(root.string())) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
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
    fs::path make_agent(const std::string& folder, const std::string& mode, const std::string& name = "web-agent") {
        const fs::path dir = root / folder;
        fs::create_directories(dir);
        const fs::path exe = dir / name;
        fs::copy_file(kAgentBinary, exe, fs::copy_options::overwrite_existing);
        std::ofstream(dir / "agent-mode") << mode;
        return exe;
    }
};

}  // namespace morvane::test
