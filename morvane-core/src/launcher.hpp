// The launch sequence of an activation and the system operations it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "procs.hpp"
#include "result.hpp"

namespace morvane {

// A program to start, with its arguments unquoted.
struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool operator==(const LaunchCommand&) const = default;
};

// The real executable of a macOS application bundle; any other path unchanged. Never fails.
std::filesystem::path resolve_executable(const std::filesystem::path& path);

enum class BrowserRoute { Tab, Configured, Default };

// The core's only way to the operating system, so the launch can run on a simulated machine.
class SystemOps {
public:
    virtual ~SystemOps() = default;
    virtual std::vector<ProcessInfo> processes() = 0;
    virtual std::vector<uint32_t> terminate(const std::vector<uint32_t>& pids, std::chrono::milliseconds timeout) = 0;
    virtual Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand& command) = 0;
    virtual Result<BrowserRoute, LaunchError> open_url(const std::string& url,
                                                       const std::optional<std::filesystem::path>& browser) = 0;
    virtual bool exists(const std::filesystem::path& path) = 0;
    virtual bool port_busy(uint16_t port) = 0;
    virtual std::optional<std::string> early_output(uint32_t pid) = 0;
};

}  // namespace morvane
