// The application configuration compiled into the program, and the context the shell is built from.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded.hpp"
#include "result.hpp"

namespace morvane {

enum class Theme { Light, Dark };

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // relative to the own origin
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    Theme theme = Theme::Light;
    bool resizable = true;
};

struct EmbeddedAppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::vector<WindowConfig> windows;
    std::string csp;
    bool global_bridge = true;
    bool freeze_prototype = false;
    nlohmann::ordered_json modules;  // module settings keyed by module name
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release, without the "-"
    std::string build;  // build metadata, without the "+"

    // Strict semantic version: three numbers without leading zeros, optional -pre and +build.
    static std::optional<SemVer> parse(std::string_view text);
    std::string text() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// What the updater module is configured with.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
    std::string windows_install_mode;

    // A non-blank public key makes the build count as configured for updates.
    bool configured() const;
    static std::optional<UpdaterSettings> from_json(const nlohmann::ordered_json& j);
};

// A permission set of the shell: an identifier and the built-in commands it allows.
struct PermissionSet {
    std::string_view identifier;
    std::span<const std::string_view> commands;
};

struct Grant {
    std::string_view command;
    std::string_view window;
};

struct Permissions {
    std::span<const PermissionSet> definitions;
    std::span<const Grant> grants;                   // sorted by command, then window
    std::span<const std::string_view> granted_sets;  // what the grants were resolved from, for `main`

    // Whether a window may call one of the shell's built-in commands.
    bool allows(std::string_view command, std::string_view window) const;
};

// The permission table of this build, resolved at compile time.
Permissions compiled_permissions();

// Built-in command names of the shell (prefix "plugin:").
namespace builtin {
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kAppName = "plugin:app|name";
inline constexpr std::string_view kWindowClose = "plugin:window|close";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kUpdaterCheck = "plugin:updater|check";
inline bool is_builtin(std::string_view name) {
    return name.starts_with("plugin:");
}
}  // namespace builtin

// The three parts of the bridge the shell places into the page.
struct BridgeScripts {
    std::string core;
    std::string dialog;
    std::string updater;
};

// The page-side bridge, bound to the message handler `handler` and to a per-run token.
BridgeScripts make_bridge_scripts(std::string_view handler, std::string_view token);

struct AppContext {
    EmbeddedAppConfig config;
    PackageIdentity package;
    Permissions permissions;
    std::span<const unsigned char> window_icon_png;  // empty when the build has none
    EmbeddedFiles files;
    BridgeScripts bridge;
    std::string bridge_token;

    const WindowConfig* window(std::string_view label) const;
    std::optional<UpdaterSettings> updater_settings() const;
};

inline constexpr std::string_view kProductName = "Morvane";
inline constexpr std::string_view kProductVersion = "0.4.6";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
inline constexpr std::string_view kBridgeHandler = "morvane";

// The compiled configuration of this build.
EmbeddedAppConfig embedded_app_config();
nlohmann::ordered_json updater_settings_json();

// Builds the context; fails only when the package version does not parse.
[[nodiscard]] Result<AppContext, std::string> build_app_context(EmbeddedFiles files);

// The body of the context thread: builds the context from the files moved into the job, and
// turns an escaping failure into the job's error text.
struct ContextJob {
    EmbeddedFiles files;
    std::optional<AppContext> context;
    std::string error;
};
void context_creation_task(ContextJob& job) noexcept;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
[[nodiscard]] Result<AppContext, std::string> create_context_on_thread(EmbeddedFiles files);
inline constexpr std::size_t kContextStackSize = 8u * 1024 * 1024;

// The window icon compiled into the program (icons/128x128.png).
std::span<const unsigned char> compiled_window_icon();

}  // namespace morvane
