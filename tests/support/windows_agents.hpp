// Real test WebAgents on Windows: copies of the stand-in agent in a temporary folder, a free
// loopback port, and a clean-up that leaves no process behind. For the Windows-only tests.
#pragma once

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "env_guard.hpp"
#include "folder_scoped_system.hpp"
#include "launcher.hpp"
#include "procs.hpp"
#include "winproc.hpp"

namespace morvane::test {

namespace fs = std::filesystem;

inline const fs::path kAgentBinary = fs::path(MORVANE_BIN_DIR) / "web-agent.exe";

// A port nobody listens on right now, and that no other test of this run has been given: under
// Wine the system hands out ports from a narrow range and gives a closed one out again soon, so
// tests running side by side could be given the same port. Each port handed out is held by a
// named object until this test program ends.
inline uint16_t free_port() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    for (int attempt = 0;; ++attempt) {
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int len = sizeof addr;
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        closesocket(s);
        const uint16_t port = ntohs(addr.sin_port);
        const std::wstring name = L"Local\\morvane-test-port-" + std::to_wstring(port);
        const HANDLE held = CreateMutexW(nullptr, FALSE, name.c_str());
        if (held && GetLastError() != ERROR_ALREADY_EXISTS) return port;  // held for good
        if (held) CloseHandle(held);
        if (attempt == 100) return port;
    }
}

// The Wine version when these tests run under Wine, else null. Wine lacks some facilities of
// Windows; a test skips only there, and names what is missing.
inline const char* wine_version() {
    using Getter = const char* (*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get =
        ntdll ? reinterpret_cast<Getter>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
              : nullptr;
    return get ? get() : nullptr;
}

inline bool inside(const fs::path& path, const fs::path& folder) {
    const std::wstring p = path.lexically_normal().wstring();
    const std::wstring f = folder.lexically_normal().wstring();
    return p.size() > f.size() && _wcsnicmp(p.c_str(), f.c_str(), f.size()) == 0;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using FolderScopedSystem = FolderScoped<inside>;

// A temporary folder that is also the data directory. Every process whose executable lies in
// the folder is killed when the test ends.
class AgentFolder : public ::testing::Test {
protected:
    fs::path root;
    testing::EnvGuard env;

    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() /
               ("morvane-agents-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd()));
        fs::create_directories(root / "home");
        env.set("MORVANE_HOME", (root / "home").string());
    }

    void TearDown() override {
        auto ours = [&] {
            std::vector<uint32_t> pids;
            for (const auto& p : list_processes())
                if (p.exe && inside(*p.exe, root)) pids.push_back(p.pid);
            return pids;
        };
        for (uint32_t pid : ours()) {
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                TerminateProcess(h, 1);
                CloseHandle(h);
            }
        }
        EXPECT_TRUE(eventually([&] { return ours().empty(); })) << "a test process outlived its test";
        std::error_code ec;
        for (int i = 0; i < 50 && fs::exists(root, ec); ++i) {
            // A program that has just ended may hold its file for a moment.
            fs::remove_all(root, ec);
            if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // A copy of the stand-in agent, named `name`, in its own folder, behaving as `mode`.
    fs::path make_agent(const std::string& folder, const std::string& mode,
                        const std::string& name = "web-agent.exe") {
        return copy_agent(kAgentBinary, root / folder, name, mode);
    }

    uint32_t start_hidden(const fs::path& exe, uint16_t port) {
        auto pid = create_hidden_process(exe, {"--tray", "--port", std::to_string(port)}, exe.parent_path());
        EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error().error.message());
        return pid.ok() ? pid.value() : 0;
    }
};

}  // namespace morvane::test
