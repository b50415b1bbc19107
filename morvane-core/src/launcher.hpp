// The launch sequence of an activation and the system operations it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "procs.hpp"
#include "result.hpp"
#include "store.hpp"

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

// "tab", "configured" or "default".
std::string_view browser_route_name(BrowserRoute route);

// The core's only way to the operating system, so the launch can run on a simulated machine.
class SystemOps {
public:
    virtual ~SystemOps() = default;
    virtual std::vector<ProcessInfo> processes() = 0;
    virtual std::vector<uint32_t> terminate(const std::vector<uint32_t>& pids,
                                            std::chrono::milliseconds timeout) = 0;
    virtual Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand& command) = 0;
    virtual Result<BrowserRoute, LaunchError> open_url(
        const std::string& url, const std::optional<std::filesystem::path>& browser) = 0;
    virtual bool exists(const std::filesystem::path& path) = 0;
    virtual bool port_busy(uint16_t port) = 0;
    virtual std::optional<std::string> early_output(uint32_t pid) = 0;
};

// Builds the real system operations of this machine; the store holds one.
std::unique_ptr<SystemOps> make_real_system();

// The system operations of the real machine. Holds nothing; instances share nothing.
class RealSystem final : public SystemOps {
public:
    std::vector<ProcessInfo> processes() override;
    std::vector<uint32_t> terminate(const std::vector<uint32_t>& pids,
                                    std::chrono::milliseconds timeout) override;
    Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand& command) override;
    Result<BrowserRoute, LaunchError> open_url(const std::string& url,
                                               const std::optional<std::filesystem::path>& browser) override;
    bool exists(const std::filesystem::path& path) override;
    bool port_busy(uint16_t port) override;
    std::optional<std::string> early_output(uint32_t pid) override;
};

// What the early watch reads from the machine, apart from its rule, so a simulated clock can
// show that it keeps its deadline.
struct EarlyWatch {
    std::function<std::optional<std::string>()> console;  // the console text so far
    std::function<bool()> running;                        // the process has not ended
    std::function<void()> stop_children;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
};

// Watches a just started process for about 2 seconds: its first console text that is not
// blank, or nothing once the process ends quietly or the deadline passes. No sleep runs past
// the deadline.
std::optional<std::string> watch_early_output(const EarlyWatch& watch);

// The command as text for messages: program and arguments joined by spaces, unquoted.
std::string command_line_text(const LaunchCommand& command);

// The program that opens an address on a platform, with the configured browser or without.
LaunchCommand browser_command(Os platform, const std::string& url,
                              const std::optional<std::filesystem::path>& browser);

struct BrowserChoice {
    LaunchCommand command;
    BrowserRoute route = BrowserRoute::Default;
    bool operator==(const BrowserChoice&) const = default;
};

enum class BrowserUsable { No, Yes };

// Hands the address to a running configured browser, else starts it, else the system opener.
BrowserChoice choose_browser_route(Os platform, const std::string& url,
                                   const std::optional<std::filesystem::path>& browser, BrowserUsable usable,
                                   const std::vector<ProcessInfo>& processes);

// The address with "agent-port=<port>" as its first query piece; earlier agent-port pieces
// and empty pieces dropped, the fragment kept.
std::string with_agent_port(std::string_view url, uint16_t port);

// False for a query piece whose key is "agent-port" in any letter case.
bool keep_query_piece(std::string_view piece);

inline constexpr uint16_t kDefaultAgentPort = 21021;

// The version's port, or the default one when it has none or 0.
uint16_t agent_port(const Version& version);

// The WebAgent's command line: its executable, "--tray", "--port" and the port.
LaunchCommand agent_command(const Version& version);

// The user's explanation for text a WebAgent wrote to its console as it started.
std::string explain_early_exit(std::string_view console_text, std::string_view label);

// The result of the launch sequence.
struct ActivationReport {
    std::string environment;
    std::string version;
    uint16_t port = kDefaultAgentPort;
    std::vector<uint32_t> killed;  // ascending
    bool alreadyRunning = false;
    std::optional<uint32_t> startedPid;
    bool browserOpened = false;
    std::optional<BrowserRoute> browserRoute;
    std::optional<std::string> openedUrl;
    std::vector<std::string> warnings;
    uint64_t elapsedMs = 0;
    bool operator==(const ActivationReport&) const = default;
};

// The report's keys in field order; absent optionals are null, the route is its name.
void to_json(nlohmann::ordered_json& j, const ActivationReport& report);

// Makes sure exactly this WebAgent runs on its port, waits until it listens and opens the
// environment's address. Reaches the machine only through `system`.
[[nodiscard]] Result<ActivationReport, LaunchError> launch(SystemOps& system, const Environment& environment,
                                                           const Version& version, const Settings& settings);

}  // namespace morvane
