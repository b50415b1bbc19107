// The stored records, their JSON form, the config store and the record operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// ---- JSON form ----

// A reading error, with the JSON reader's message ("missing field `url`", "duplicate field
// `id`", "invalid length 2, expected struct Version with 8 elements", ...).
struct JsonError {
    std::string message;
    bool operator==(const JsonError&) const = default;
};

enum class LoneSurrogates {
    Refuse,  // the text does not parse
    Keep,    // kept in its string as its three-byte form, which is not valid UTF-8
};

// Parses exactly one JSON value (white space around it only), refusing a key given twice in
// one object and nesting deeper than 128 levels. Use it for any outside JSON text. With Keep,
// an unpaired "\uD800"-"\uDFFF" escape spoils only its own string, which the record readers
// refuse as not valid Unicode wherever they read it.
[[nodiscard]] Result<nlohmann::json, JsonError> parse_json_strict(
    std::string_view text, LoneSurrogates lone = LoneSurrogates::Refuse);

// How a refused value is named in a reading error: "string \"x\"", "integer `5`", "map"...; a
// text is quoted by its first 100 characters, then "…".
std::string describe_json_value(const nlohmann::json& value);

// Whether the object form of a record must give a field.
enum class FieldNeed { Optional, Required };

// A stored record and a command argument are refused in the words each has always had: a
// stored one at its first missing field and, as an array too long, by its own name ("invalid
// length 5, expected struct Config with 4 elements"); an argument once its given fields are
// read and, as an array too long, with "invalid length 5, expected fewer elements in array".
enum class RecordOrigin { Stored, Argument };

// The one strict reader of records, for the stored ones and for the commands' arguments alike.
// Walks the fields in order over a record's object form (by key; unknown keys are skipped) or
// its array form (by position, at most one value per field). A field's reader answers a
// complaint in the JSON reader's words, or nothing; the first complaint stands and no later
// field is read. A required field missing from the object form is refused as "missing field
// `url`"; an array too short as "invalid length 2, expected struct Version with 8 elements".
class RecordReader {
public:
    // `record` names the record ("Version"); `fields` is how many it has; `array_minimum` how
    // many leading values the array form must give.
    RecordReader(const nlohmann::json& value, std::string_view record, std::size_t fields,
                 std::size_t array_minimum, RecordOrigin origin = RecordOrigin::Stored);

    template <class F>
    RecordReader& field(std::string_view key, FieldNeed need, F&& read) {
        if (const nlohmann::json* given = next(key, need)) {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, const nlohmann::json&>>)
                read(*given);
            else
                m_complaint = read(*given);
        }
        return *this;
    }

    // The first complaint, if any, once every field has been walked.
    [[nodiscard]] Status<JsonError> finish() const;

private:
    // The value given for the next field; null when it is not given or a complaint stands.
    const nlohmann::json* next(std::string_view key, FieldNeed need);
    // "struct Version with 8 elements"
    std::string expecting() const;

    const nlohmann::json& m_value;
    std::string_view m_record;
    std::size_t m_fields;
    std::size_t m_array_minimum;
    RecordOrigin m_origin;
    std::size_t m_index = 0;
    std::optional<std::string> m_complaint;
    std::optional<std::string> m_missing;
};

// The records' value readers: each reads into `out` and answers a complaint or nothing.
// A text must be valid Unicode; a port is an integer from 0 to 65535.
[[nodiscard]] std::optional<std::string> read_text_value(const nlohmann::json& value, std::string& out);
[[nodiscard]] std::optional<std::string> read_bool_value(const nlohmann::json& value, bool& out);
[[nodiscard]] std::optional<std::string> read_u16_value(const nlohmann::json& value, uint16_t& out);

// Reads the whole text of config.json strictly; a byte-order mark makes it unparsable.
[[nodiscard]] Result<Config, JsonError> read_config_text(std::string_view text);

// Reads a whole Settings record from an already parsed value (object or array form).
[[nodiscard]] Result<Settings, JsonError> read_settings_value(const nlohmann::json& value);

// The records as JSON values whose keys keep the field order; nest them in larger replies.
nlohmann::ordered_json to_ordered_json(const Config& config);
nlohmann::ordered_json to_ordered_json(const Settings& settings);
nlohmann::ordered_json to_ordered_json(const UpdatePrefs& prefs);
nlohmann::ordered_json to_ordered_json(const Version& version);
nlohmann::ordered_json to_ordered_json(const Environment& environment);

// The same as ADL hooks, so `nlohmann::ordered_json j = version;` works.
void to_json(nlohmann::ordered_json& j, const Config& config);
void to_json(nlohmann::ordered_json& j, const Settings& settings);
void to_json(nlohmann::ordered_json& j, const UpdatePrefs& prefs);
void to_json(nlohmann::ordered_json& j, const Version& version);
void to_json(nlohmann::ordered_json& j, const Environment& environment);
void to_json(nlohmann::ordered_json& j, Os os);

// Two-space indented, no line feed at the end.
std::string write_config_pretty(const Config& config);

// No white space at all.
std::string write_compact(const Config& config);
std::string write_compact(const Settings& settings);
std::string write_compact(const UpdatePrefs& prefs);
std::string write_compact(const Version& version);
std::string write_compact(const Environment& environment);

// ---- Config store ----

// The program's data directory; never created here.
std::filesystem::path data_dir();

// Opens config.json in the data directory, with the real system operations.
[[nodiscard]] Result<Store, CoreError> open_store();

// Opens the store at this config path; `ops` is released on failure.
[[nodiscard]] Result<Store, CoreError> open_store_at(const std::filesystem::path& path,
                                                     std::unique_ptr<SystemOps> ops);

struct LoadedConfig {
    Config config;
    std::optional<std::string> warning;  // set when the file did not parse and was copied aside
};

// Missing file: defaults. Unparsable file: copied to config.corrupt-SECONDS.json, defaults and
// a warning. Unreadable (or not UTF-8): the error.
[[nodiscard]] Result<LoadedConfig, StoreError> load_config(const std::filesystem::path& path);

// Writes the document (with schema 1) through config.json.tmp and one rename, durably.
[[nodiscard]] Status<StoreError> save_config(const std::filesystem::path& path, const Config& config);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

// ---- Record operations ----

// 16 hex digits: SipHash-1-3 (zero keys) of the lower-cased text, 0xFF and the time (LE).
std::string new_id(std::string_view text, uint64_t time_ms);

const Environment* find_environment(const Config& config, std::string_view id);
const Version* find_version(const Config& config, std::string_view id);
Environment* find_environment(Config& config, std::string_view id);
Version* find_version(Config& config, std::string_view id);

[[nodiscard]] Status<ValidationError> check_url(std::string_view url);

// Validate, then replace the record with the same id in place or append it.
[[nodiscard]] Status<ValidationError> upsert_environment(Config& config, Environment environment);
[[nodiscard]] Status<ValidationError> upsert_version(Config& config, Version version);

// Whether the version can be started: unmanaged ones always; managed ones when their resolved
// executable is an existing file named like a WebAgent.
bool version_usable(const Version& version);

// Store operations: a change is made in memory, then the whole file is saved.
[[nodiscard]] Result<Environment, CoreError> put_environment(Store& store, Environment environment);
[[nodiscard]] Result<Version, CoreError> put_version(Store& store, Version version);
[[nodiscard]] Result<bool, CoreError> remove_environment(Store& store, std::string_view id);
// Also clears versionId of the environments that used it.
[[nodiscard]] Result<bool, CoreError> remove_version(Store& store, std::string_view id);
// The new value of `favorite`.
[[nodiscard]] Result<bool, CoreError> flip_favorite(Store& store, std::string_view id);
// Saves even when no environment has the id.
[[nodiscard]] Status<CoreError> mark_environment_used(Store& store, std::string_view id);
[[nodiscard]] Status<CoreError> set_settings(Store& store, Settings settings);

// Whether the environment's assigned version is managed and not usable.
bool assigned_version_broken(const Store& store, std::string_view id);

[[nodiscard]] Result<LaunchPlan, CoreError> launch_plan(const Store& store, std::string_view id);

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

// {"pid","name","exe"}; "exe" left out when unknown.
void to_json(nlohmann::ordered_json& j, const RunningAgent& agent);
// {"config","running","dataPath","warning"}; "warning" null when absent.
void to_json(nlohmann::ordered_json& j, const StateSnapshot& state);

}  // namespace morvane
