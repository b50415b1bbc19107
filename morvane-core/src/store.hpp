// The stored records, their JSON form, the config store and the record operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "procs.hpp"
#include "result.hpp"

namespace morvane {

enum class Os { Windows, Macos, Linux };

// The platform this build runs on; everything that asks for "the running platform" uses it.
inline constexpr Os kThisOs =
#if defined(_WIN32)
    Os::Windows;
#elif defined(__APPLE__)
    Os::Macos;
#else
    Os::Linux;
#endif

std::string_view os_name(Os os);

struct UpdatePrefs {
    bool autoCheck = true;
    std::string channel = "stable";
    std::optional<std::string> skipped;
    bool operator==(const UpdatePrefs&) const = default;
};

struct Settings {
    std::optional<std::filesystem::path> browserPath;
    bool openBrowser = true;
    bool killOthers = true;
    uint64_t killTimeoutMs = 8000;
    uint64_t startTimeoutMs = 15000;
    std::vector<std::string> agentProcessNames{"web-agent", "web_agent", "webagent"};
    UpdatePrefs updates;
    bool keepLibrary = true;
    bool downloadMissing = true;
    bool operator==(const Settings&) const = default;
};

struct Version {
    std::string id;
    std::string label;
    std::filesystem::path executable;
    Os os = Os::Windows;
    std::optional<uint16_t> port;
    uint64_t createdAt = 0;
    bool managed = false;
    std::optional<std::string> detected;
    bool operator==(const Version&) const = default;
};

struct Environment {
    std::string id;
    std::string name;
    std::string url;
    std::optional<std::string> versionId;
    bool favorite = false;
    std::optional<uint64_t> lastUsedAt;
    std::string notes;
    uint64_t createdAt = 0;
    bool operator==(const Environment&) const = default;
};

struct Config {
    uint32_t schema = 1;
    Settings settings;
    std::vector<Version> versions;
    std::vector<Environment> environments;
    bool operator==(const Config&) const = default;
};

Settings default_settings();
UpdatePrefs default_update_prefs();

class SystemOps;  // launcher.hpp

// Everything the launch sequence needs, as deep copies.
struct LaunchPlan {
    Environment environment;
    Version version;  // executable already passed through resolve_executable
    Settings settings;
};

// The open config store. Owns the system-operations object it lists processes through.
struct Store {
    std::filesystem::path path;
    Config config;
    std::optional<std::string> warning;
    std::unique_ptr<SystemOps> ops;

    Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();
};

// The core's copy of the store for the page.
struct StateSnapshot {
    Config config;
    std::vector<RunningAgent> running;
    std::string dataPath;
    std::optional<std::string> warning;
    bool operator==(const StateSnapshot&) const = default;
};

// The document, the WebAgents running now (listed through the store's system operations),
// the config path and the load warning. Never fails.
StateSnapshot snapshot(const Store& store);

}  // namespace morvane
