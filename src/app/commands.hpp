// The page's commands: the table, the argument records and their strict reading, the replies.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "host.hpp"
#include "result.hpp"
#include "store.hpp"

namespace morvane {

// ---- Argument records ----

struct EnvironmentPayload {
    std::optional<std::string> id;
    std::string name;
    std::string url;
    std::optional<std::string> versionId;
    bool favorite = false;
    std::string notes;
    bool operator==(const EnvironmentPayload&) const = default;
};

struct VersionPayload {
    std::optional<std::string> id;
    std::string label;
    std::string executable;
    std::optional<uint16_t> port;
    bool operator==(const VersionPayload&) const = default;
};

struct ImportPayload {
    std::string path;
    std::optional<std::string> label;
    std::optional<uint16_t> port;
    bool operator==(const ImportPayload&) const = default;
};

// Strict readers (object or array form) over the core's RecordReader; the error is the JSON
// reader's complaint, e.g. "invalid type: string \"x\", expected struct VersionPayload".
[[nodiscard]] Result<EnvironmentPayload, JsonError> read_environment_payload(const nlohmann::json& value);
[[nodiscard]] Result<VersionPayload, JsonError> read_version_payload(const nlohmann::json& value);
[[nodiscard]] Result<ImportPayload, JsonError> read_import_payload(const nlohmann::json& value);

// ---- Replies ----

// The StateSnapshot fields plus the platform of this build.
struct StateReply {
    StateSnapshot snapshot;
    Os platform = kThisOs;
};

StateReply state_reply(const Store& store);

// {"config":…,"running":[…],"dataPath":…,"warning":…|null,"platform":…}
std::string write_compact(const StateReply& reply);
std::string write_compact(const RunningAgent& agent);

// ---- The command table ----

enum class CommandMode { Synchronous, Asynchronous };
// The update commands answer their errors as plain strings; the others as CommandError.
enum class CommandFamily { Core, Update };

// What a body answers: the reply JSON, or the error JSON (object or plain string).
struct Answer {
    bool ok = false;
    std::string json;

    static Answer success(std::string json) { return {true, std::move(json)}; }
    static Answer failure(const CommandError& error) { return {false, write_compact(error)}; }
    static Answer failure_text(std::string_view text);  // a plain JSON string
};

// One call as the argument readers see it.
struct CallContext {
    std::string_view command;
    const nlohmann::json& args;
    Host* host = nullptr;
};

// A body bound to its arguments (and, for the synchronous core commands, AppState).
using BoundBody = std::function<Answer()>;

// Reads the shell-given state and the page arguments in table order and binds the body; a
// rejection is the shell's plain text.
using BindFn = Result<BoundBody, std::string> (*)(const CallContext& call);

struct CommandSpec {
    std::string_view name;
    CommandMode mode;
    CommandFamily family;
    std::string_view failure_text;  // asynchronous core commands: "… {}"
    BindFn bind;
};

// All 17 commands.
const std::vector<CommandSpec>& command_table();

// The command of this exact name (compared byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Runs a known command in its mode and answers it exactly once. The event-loop thread calls
// it; synchronous bodies run right here. `spec` must outlive the call (table entries do).
void run_command(const CommandSpec& spec, Invocation call);

// ---- The shell's own rejection texts ----

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view complaint);
std::string missing_state_text(std::string_view command, std::string_view parameter);

// ---- Bodies ----

inline constexpr const char* kPickTitle = "Selecione o executável do WebAgent";

[[nodiscard]] Result<StateReply, CommandError> get_state(AppState& state);
[[nodiscard]] Result<StateReply, CommandError> save_environment(AppState& state,
                                                                const EnvironmentPayload& payload);
[[nodiscard]] Result<StateReply, CommandError> delete_environment(AppState& state, std::string_view id);
[[nodiscard]] Result<StateReply, CommandError> toggle_favorite(AppState& state, std::string_view id);
[[nodiscard]] Result<StateReply, CommandError> save_version(AppState& state, const VersionPayload& payload);
[[nodiscard]] Result<StateReply, CommandError> delete_version(AppState& state, std::string_view id);
[[nodiscard]] Result<StateReply, CommandError> save_settings(AppState& state, Settings settings);

// The reply of import_webagent.
struct ImportResult {
    StateReply state;
    Version version;  // the record that now stands for the imported copy
    bool reused = false;
};

std::string write_compact(const ImportResult& result);

[[nodiscard]] Result<ImportResult, CommandError> import_webagent(AppState& state,
                                                                 const ImportPayload& payload);
[[nodiscard]] Result<StateReply, CommandError> scan_installed(AppState& state);
// The version of the executable, or the one its path names; nothing when neither tells.
[[nodiscard]] std::optional<std::string> probe_version(std::string_view path);

// Shows the shell's file dialog on the event-loop thread and waits for it here; the chosen
// file's path, or nothing when cancelled, closed or not a local file.
[[nodiscard]] std::optional<std::string> pick_executable(Host& host, const std::optional<std::string>& title);

}  // namespace morvane
