// Self-update: the update channel and preferences, the update commands, and the shell's updater
// module (manifest, download, minisign check, installation over the running program, restart).
#pragma once

#include <cstdint>
#include <cstdio>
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

namespace morvane {

// ---- Addresses ----

// An absolute URL as the URL Standard parses and serialises it.
struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: a domain, an IPv4 text or "[...]"
    std::optional<uint16_t> port;     // absent when it is the scheme's default
    std::string path;                 // serialised path (or the opaque path)
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string href() const;
    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. The error is one of the parser's descriptions: "empty host",
// "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
[[nodiscard]] Result<Url, std::string> parse_url(std::string_view input);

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

// ---- The manifest ----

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

// ---- Signatures ----

struct SignatureCheck {
    std::string pubkey;               // base64 of the public-key file
    std::string signature;            // base64 of the signature file
    std::optional<SemVer> announced;  // with requireSignedVersion: the manifest's version
};

// Verifies the file against a minisign signature (legacy "Ed" or prehashed "ED"), the key id,
// the global signature over the trusted comment, and the signed version when one is announced.
// Reads `file` from where it stands to its end.
[[nodiscard]] Status<std::string> verify_package(std::FILE* file, const SignatureCheck& check);
// Hands the file's content from where it stands to its end to `block`, piece by piece, in
// memory that does not grow with the file; false on a read error.
[[nodiscard]] bool read_blocks(std::FILE* file,
                               const std::function<void(const unsigned char*, std::size_t)>& block);
[[nodiscard]] Status<std::string> verify_package_file(const std::filesystem::path& file,
                                                      const SignatureCheck& check);

// ---- The updater ----

// Called for every received chunk: its length and the answer's Content-Length, if any.
using ChunkFn = std::function<void(std::size_t length, std::optional<uint64_t> total)>;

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

// Downloads the package beside the running program, verifies it and puts it in the program's
// place in one rename. The program's file is unchanged on every failure.
[[nodiscard]] Status<std::string> download_and_install(const FoundUpdate& update,
                                                       const std::filesystem::path& program,
                                                       const ChunkFn& on_chunk);

// Streams `url` (https only) into `sink`, reporting each chunk; a status other than success ends
// it with "`Download request failed with status: …`", a sink's error with that error's text.
using SinkFn = std::function<Status<std::string>(const char* data, std::size_t length)>;
[[nodiscard]] Status<std::string> download_to(std::string_view url, const SinkFn& sink,
                                              const ChunkFn& on_chunk);
// GET with a time-out; the status and at most `limit` bytes of body.
struct FetchAnswer {
    long status = 0;
    std::string body;
};
[[nodiscard]] Result<FetchAnswer, std::string> fetch_text(std::string_view url, long timeout_s,
                                                          std::size_t limit);

// The running program's file, and a restart of it with its own arguments.
[[nodiscard]] std::filesystem::path running_program();
[[noreturn]] void restart_program(const std::filesystem::path& program);

// ---- The two asynchronous commands ----

// Error texts are plain strings; an offered update is stored in PendingUpdate.
[[nodiscard]] Result<std::optional<UpdateInfo>, std::string> update_check(Host& app, bool manual);
// Returns only on failure; on success the program restarts.
[[nodiscard]] Status<std::string> update_install(Host& app);

}  // namespace morvane
