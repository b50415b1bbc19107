// The update manifest: what it announces for this build's target, the version order and the
// publication time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "result.hpp"

namespace morvane {

// What a manifest announces for this build's target.
struct FoundUpdate {
    SemVer version;
    SemVer current;
    std::optional<std::string> notes;  // as given, when not blank
    std::optional<int64_t> date;       // Unix seconds
    std::string url;                   // the package address
    std::string signature;             // base64 of the whole minisign signature file
    std::string pubkey;                // base64 of the two-line public-key file
    bool require_signed_version = true;
};

struct UpdateInfo {
    std::string version;
    std::string current;
    std::optional<std::string> notes;
    std::optional<int64_t> date;
};
[[nodiscard]] UpdateInfo update_info(const FoundUpdate& update);
std::string write_compact(const UpdateInfo& info);

// Semantic-version order: numbers, then pre-release, then build metadata.
[[nodiscard]] int compare_versions(const SemVer& a, const SemVer& b);

// "linux-x86_64-<kind>", then "linux-x86_64".
[[nodiscard]] std::vector<std::string> target_keys(std::string_view packaging_kind);

// RFC 3339 date-time to Unix seconds; the error names the part that does not parse.
[[nodiscard]] Result<int64_t, std::string> parse_rfc3339(std::string_view text);

// Reads a manifest body: nothing when its version is not newer than `current`.
[[nodiscard]] Result<std::optional<FoundUpdate>, std::string> read_manifest(std::string_view body,
                                                                            const SemVer& current,
                                                                            std::string_view packaging_kind);

}  // namespace morvane
