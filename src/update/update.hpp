// Self-update as the rest of the program sees it: the updater module the shell takes, the
// channel and preferences, and the bodies of the five update commands. The pieces behind it
// have headers of their own: addresses (update_url), the manifest (update_manifest), signatures
// (update_sign), HTTPS (update_http) and the installation (update_install_*).
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "host.hpp"
#include "result.hpp"
#include "store.hpp"
#include "update_manifest.hpp"
#include "update_url.hpp"

namespace morvane {

// ---- Configuration and preferences ----

// What the shell's updater module registers at start-up: the `updater` entry of the module
// settings as it was compiled, the running version, and how the program starts again.
struct UpdaterRegistration {
    nlohmann::ordered_json settings;  // the `updater` object (null when the build has none)
    SemVer current;
    std::string packaging_kind;     // the target key's last part
    std::filesystem::path program;  // the file an installation replaces
    std::function<void()> restart;  // starts `program` again; does not return
};

// The packaging kind of this build: the package is the program file itself.
inline constexpr std::string_view kPackagingKind = "elf";

// The shell's updater module calls this with its settings entry.
void register_updater(Host& host, const nlohmann::ordered_json& settings, const SemVer& current);

// The updater module of the shell: takes the updater settings and places them under managed
// state for the update commands; checking and installing belong to those commands.
[[nodiscard]] ShellModule updater_module();

[[nodiscard]] bool updater_configured(Host& app);
[[nodiscard]] Result<std::vector<Url>, std::string> update_endpoints(Host& app, std::string_view channel);
[[nodiscard]] Result<Url, std::string> channel_endpoint(std::string_view text, std::string_view channel);
[[nodiscard]] std::vector<std::string> configured_endpoints(const nlohmann::ordered_json& endpoints);
[[nodiscard]] UpdatePrefs read_update_prefs(Host& app);
[[nodiscard]] Status<std::string> clear_skipped_version(Host& app);

struct UpdateStatus {
    std::string current;
    bool configured = false;
    bool autoCheck = true;
    std::string channel;
    std::optional<std::string> skipped;
};
std::string write_compact(const UpdateStatus& status);

[[nodiscard]] UpdateStatus update_status(Host& app);
[[nodiscard]] Status<std::string> update_skip(Host& app, std::string version);
[[nodiscard]] Status<std::string> update_set_prefs(Host& app, bool auto_check, std::string channel);

// ---- The updater ----

class Updater {
public:
    // Asks the endpoints in order; nothing when no newer version is offered.
    [[nodiscard]] Result<std::optional<FoundUpdate>, std::string> check() const;

    std::vector<Url> endpoints;
    long timeout_s = 0;
    SemVer current;
    std::string packaging_kind;
    std::string pubkey;
    bool require_signed_version = true;
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(const UpdaterRegistration& registration);
    // Refuses an address that is not https.
    [[nodiscard]] Status<std::string> set_endpoints(std::vector<Url> endpoints);
    void set_timeout(long seconds) { m_updater.timeout_s = seconds; }
    [[nodiscard]] Result<Updater, std::string> build() const;

private:
    Updater m_updater;
    std::optional<std::string> m_settings_error;
};

// ---- The two asynchronous commands ----

// Error texts are plain strings; an offered update is stored in PendingUpdate.
[[nodiscard]] Result<std::optional<UpdateInfo>, std::string> update_check(Host& app, bool manual);
// Returns only on failure; on success the program restarts.
[[nodiscard]] Status<std::string> update_install(Host& app);

}  // namespace morvane
