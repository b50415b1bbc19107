// The pieces of the agent fixtures that hold on every platform: the bounded wait, the process
// check and the real machine narrowed to one folder's programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher.hpp"
#include "procs.hpp"

namespace morvane::test {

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

// A copy of the stand-in agent `binary`, named `name`, in its own folder `dir`, behaving as `mode`.
inline std::filesystem::path copy_agent(const std::filesystem::path& binary, const std::filesystem::path& dir,
                                        const std::string& name, const std::string& mode) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path exe = dir / name;
    std::filesystem::copy_file(binary, exe, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir / "agent-mode") << mode;
    return exe;
}

// The real machine, with the process table narrowed to programs under one folder: the launch
// stops every WebAgent it sees, and on a shared machine it must see only this test's own.
// `Inside` is the platform's rule for a path lying in the folder.
template <bool (*Inside)(const std::filesystem::path& path, const std::filesystem::path& folder)>
class FolderScoped : public SystemOps {
public:
    explicit FolderScoped(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    std::vector<ProcessInfo> processes() override {
        auto all = m_real.processes();
        std::erase_if(all, [&](const ProcessInfo& p) { return !p.exe || !Inside(*p.exe, m_folder); });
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
    std::filesystem::path m_folder;
};

}  // namespace morvane::test
