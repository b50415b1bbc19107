// WebAgent and WebApp versions, requirements, and the WebApp answer parsers.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "result.hpp"
#include "store.hpp"

namespace morvane {

// ---- Versions ----------------------------------------------------------------------------------

// A WebAgent or WebApp version. Ordered by major, then minor, then patch.
struct AgentVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    friend auto operator<=>(const AgentVersion&, const AgentVersion&) = default;
};

// The three numbers joined by dots ("1.0.24"): label, library folder name and message text.
std::string display_agent_version(const AgentVersion& v);

// A version that begins exactly at byte `start`: two or three dot-separated runs of at most five
// digits; a missing third part is 0.
std::optional<AgentVersion> parse_version_at(std::string_view text, std::size_t start);

// The first version in the text; never one that starts inside a number or right after a dot.
std::optional<AgentVersion> find_version_in(std::string_view text);

// The version of a library entry: from `detected` when it holds one, else from `label`.
std::optional<AgentVersion> version_of_record(const Version& version);

// ---- Requirements ------------------------------------------------------------------------------

// What a WebApp needs of the WebAgent.
struct AgentRequirement {
    enum class Kind { Exact, AtLeast, AtMost, Unstated };
    Kind kind = Kind::Unstated;
    AgentVersion version;  // unused for Unstated

    static AgentRequirement exact(AgentVersion v) { return {Kind::Exact, v}; }
    static AgentRequirement at_least(AgentVersion v) { return {Kind::AtLeast, v}; }
    static AgentRequirement at_most(AgentVersion v) { return {Kind::AtMost, v}; }
    static AgentRequirement unstated() { return {Kind::Unstated, {}}; }

    bool operator==(const AgentRequirement&) const = default;
};

// The Portuguese sentence that states the requirement.
std::string requirement_text(const AgentRequirement& requirement);

// Whether a version meets the requirement (Unstated is met by every version).
bool satisfies(const AgentRequirement& requirement, const AgentVersion& v);

// The entry of `versions` for `os` that best meets the requirement, or null. With Unstated, the
// single entry for `os` when there is exactly one. The pointer points into `versions`.
const Version* best_version(std::span<const Version> versions, const AgentRequirement& requirement, Os os);

// The entry to offer the user first: among all entries for `os`, usable or not, the one with the
// greatest version (entries without one rank lowest; the later one wins a tie). Null when none.
const Version* suggested_version(std::span<const Version> versions, Os os);

// The outcome of resolving an environment's version before an activation.
struct VersionResolution {
    struct Assigned {
        std::string version_id;
        std::string label;
        std::string note;
        bool operator==(const Assigned&) const = default;
    };
    struct Unresolved {
        std::string message;
        std::optional<std::string> suggested;  // id of the version to offer first
        bool operator==(const Unresolved&) const = default;
    };

    std::variant<Assigned, Unresolved> value;

    const Assigned* assigned() const { return std::get_if<Assigned>(&value); }
    const Unresolved* unresolved() const { return std::get_if<Unresolved>(&value); }
    bool operator==(const VersionResolution&) const = default;
};

// Keeps the environment's usable version, or picks the best usable library version for this
// build's platform, assigns it and saves. The caller holds the store lock.
[[nodiscard]] Result<VersionResolution, CoreError> resolve_environment_version(
    Store& store, std::string_view environment_id, const AgentRequirement& requirement);

// ---- WebApp answers ----------------------------------------------------------------------------

// One installer a WebApp offers in its settings.json.
struct InstallerFile {
    std::string key;   // platform key, such as "windows_x64" or "linux_x64_deb"
    std::string name;  // file name next to the page
    std::string hash;  // MD5 in hex, ASCII lower case; empty when the entry has none
    bool operator==(const InstallerFile&) const = default;
};

// The part of a WebApp's settings.json that matters here.
struct AgentManifest {
    std::vector<InstallerFile> files;  // ascending byte order of key
    AgentVersion version;              // agent.version
    bool operator==(const AgentManifest&) const = default;
};

// What was learnt from one WebApp.
struct WebAppFindings {
    std::optional<AgentManifest> manifest;
    std::optional<AgentVersion> webapp_version;
    std::optional<AgentVersion> webagent_version;
    bool operator==(const WebAppFindings&) const = default;
};

// The processor architecture this build runs on, in the words `pick_installer` expects.
inline constexpr std::string_view kThisArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#else
    "unknown";
#endif

bool plausible_agent_version(const AgentVersion& v);   // major 1, minor below 10
bool plausible_webapp_version(const AgentVersion& v);  // major 7 to 30

// settings.json: leading byte-order marks skipped; needs agent.version as a text holding a
// version. Entries without a text `name`, or with an unsafe one, are left out.
std::optional<AgentManifest> parse_manifest(std::string_view body);

// The WebAgent and WebApp versions named on the page after their marker words. No manifest.
WebAppFindings sniff_page(std::string_view page);

// The first version accepted by `test` that follows one of the markers (tried in order, each
// over the whole text) within `window` bytes, on the same line and outside markup.
std::optional<AgentVersion> scan_marked_version(std::string_view text,
                                                std::span<const std::string_view> markers, std::size_t window,
                                                const std::function<bool(const AgentVersion&)>& test);

// The WebApp's own version from its x-server-version header, when the first version is plausible.
WebAppFindings webapp_version_from_header(std::string_view value);

// Field by field, the first's value when present, else the second's.
WebAppFindings merge_findings(WebAppFindings first, WebAppFindings second);

// The installer keys for a platform and processor architecture, in order of preference.
std::vector<std::string_view> installer_keys(Os os, std::string_view architecture);

// The installer for the platform: the first entry whose key is the most preferred one present.
// The pointer points into `files`.
const InstallerFile* pick_installer(std::span<const InstallerFile> files, Os os,
                                    std::string_view architecture);

// Whether the installer's name is a plain file name that cannot leave the download folder.
bool safe_installer_name(const InstallerFile& file);

}  // namespace morvane
