// The commands' argument records, their replies and the bodies of the record commands.
#include "commands.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "activation.hpp"
#include "launcher.hpp"
#include "library.hpp"
#include "unicode.hpp"

namespace morvane {

using nlohmann::json;

namespace {

using Complaint = std::optional<std::string>;

// A JSON null clears the target and counts as valid, so an optional field given as null ends up
// like one left out. The text is read into a local first, so a complaint leaves `out` as it was.
Complaint read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string text;
    if (auto c = read_text_value(v, text)) return c;
    out = std::move(text);
    return std::nullopt;
}

// Works like `read_optional_text`: null means no port, while a value `read_u16_value` complains
// about is reported and `out` keeps its old content.
Complaint read_optional_port(const json& v, std::optional<uint16_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    uint16_t port = 0;
    if (auto c = read_u16_value(v, port)) return c;
    out = port;
    return std::nullopt;
}

// Closes a payload read. The readers below chain their `field` calls without checking each one, so
// a complaint reaches the caller through `finish()` here; a reader that returned its record
// directly would let a half-filled one through.
template <class R>
Result<R, JsonError> finished(const RecordReader& reader, R record) {
    if (auto done = reader.finish(); !done) return Err{std::move(done.error())};
    return record;
}

}  // namespace

// In the array form the fields up to `versionId` must be given; in the object form only the
// name and the address.
Result<EnvironmentPayload, JsonError> read_environment_payload(const nlohmann::json& value) {
    EnvironmentPayload r;
    // The 6 is the number of fields and the 4 the shortest array accepted, which reaches
    // `versionId`, the fourth field in the chain. Adding or reordering fields means adjusting both
    // numbers and the call order together.
    RecordReader reader(value, "EnvironmentPayload", 6, 4, RecordOrigin::Argument);
    reader.field("id", FieldNeed::Optional, [&](const json& v) { return read_optional_text(v, r.id); })
        .field("name", FieldNeed::Required, [&](const json& v) { return read_text_value(v, r.name); })
        .field("url", FieldNeed::Required, [&](const json& v) { return read_text_value(v, r.url); })
        .field("versionId", FieldNeed::Optional,
               [&](const json& v) { return read_optional_text(v, r.versionId); })
        .field("favorite", FieldNeed::Optional, [&](const json& v) { return read_bool_value(v, r.favorite); })
        .field("notes", FieldNeed::Optional, [&](const json& v) { return read_text_value(v, r.notes); });
    return finished(reader, std::move(r));
}

Result<VersionPayload, JsonError> read_version_payload(const nlohmann::json& value) {
    VersionPayload r;
    // Four fields, of which an array must give the first three, up to `executable`; only `port`
    // may be missing from its end. In the object form `id` may be left out too.
    RecordReader reader(value, "VersionPayload", 4, 3, RecordOrigin::Argument);
    reader.field("id", FieldNeed::Optional, [&](const json& v) { return read_optional_text(v, r.id); })
        .field("label", FieldNeed::Required, [&](const json& v) { return read_text_value(v, r.label); })
        .field("executable", FieldNeed::Required,
               [&](const json& v) { return read_text_value(v, r.executable); })
        .field("port", FieldNeed::Optional, [&](const json& v) { return read_optional_port(v, r.port); });
    return finished(reader, std::move(r));
}

Result<ImportPayload, JsonError> read_import_payload(const nlohmann::json& value) {
    ImportPayload r;
    // Here `path` comes first and alone is required, so an array with one element is enough.
    RecordReader reader(value, "ImportPayload", 3, 1, RecordOrigin::Argument);
    reader.field("path", FieldNeed::Required, [&](const json& v) { return read_text_value(v, r.path); })
        .field("label", FieldNeed::Optional, [&](const json& v) { return read_optional_text(v, r.label); })
        .field("port", FieldNeed::Optional, [&](const json& v) { return read_optional_port(v, r.port); });
    return finished(reader, std::move(r));
}

// ---- Replies ----

StateReply state_reply(const Store& store) {
    // The callers in this file hold the store lock here, so the snapshot cannot mix the states
    // before and after another command's change.
    return StateReply{snapshot(store), kThisOs};
}

namespace {

// The ordered JSON type keeps the keys in the order they are set. An unknown `exe` leaves its key
// out, unlike `warning` in the state reply, which is written as null.
nlohmann::ordered_json running_json(const RunningAgent& agent) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pid"] = agent.pid;
    j["name"] = agent.name;
    if (agent.exe) j["exe"] = path_text(*agent.exe);
    return j;
}

// Writes on one line. With the `replace` handler, invalid UTF-8, for example in a process name,
// becomes the replacement character; the default handler would throw and the reply would be lost.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string write_compact(const RunningAgent& agent) {
    return dump(running_json(agent));
}

namespace {

nlohmann::ordered_json state_json(const StateReply& reply) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["config"] = to_ordered_json(reply.snapshot.config);
    // Set before the loop so that no running agents gives `[]` rather than a missing key.
    j["running"] = nlohmann::ordered_json::array();
    for (const auto& agent : reply.snapshot.running) j["running"].push_back(running_json(agent));
    j["dataPath"] = reply.snapshot.dataPath;
    j["warning"] = reply.snapshot.warning ? nlohmann::ordered_json(*reply.snapshot.warning) : nullptr;
    j["platform"] = os_name(reply.platform);
    return j;
}

}  // namespace

std::string write_compact(const StateReply& reply) {
    return dump(state_json(reply));
}

// The full state is nested under `state`, so one reply carries both the new lists and the record
// that the import led to.
std::string write_compact(const ImportResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["state"] = state_json(result.state);
    j["version"] = to_ordered_json(result.version);
    j["reused"] = result.reused;
    return dump(j);
}

// Passing the text through the JSON writer adds the quotes and escapes it: a"b becomes "a\"b".
// Plain concatenation would break on such a text.
Answer Answer::failure_text(std::string_view text) {
    return {false,
            nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// ---- The shell's own rejection texts ----

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "o comando " + std::string(command) + " não recebeu o argumento obrigatório " + std::string(key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view complaint) {
    return "argumento `" + std::string(key) + "` inválido para o comando `" + std::string(command) +
           "`: " + std::string(complaint);
}

std::string missing_state_text(std::string_view command, std::string_view parameter) {
    return "estado não gerenciado para o parâmetro `" + std::string(parameter) + "` do comando `" +
           std::string(command) + "`";
}

// ---- Bodies ----

Result<StateReply, CommandError> get_state(AppState& state) {
    // The guard lives until the return, so the snapshot is taken under the lock. A failed lock is
    // answered as the command's error.
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    return state_reply(*guard.value());
}

namespace {

namespace fs = std::filesystem;

// Runs one core operation under the store lock and answers the state it leaves.
template <class Op>
Result<StateReply, CommandError> change_and_reply(AppState& state, Op&& op) {
    // The guard covers both the operation and the snapshot, so the reply shows the result of this
    // change and not that of a later one. `op` runs at most once, before this function returns,
    // which is why the callers' lambdas may capture their arguments by reference and move from
    // them.
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    Store& store = *guard.value();
    auto changed = op(store);
    // A failed operation answers its error, converted to a `CommandError`, and no state.
    if (!changed) return Err{CommandError::from(changed.error())};
    return state_reply(store);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_unicode_space(text));
}

}  // namespace

// Creates or updates, depending on whether the id is already in the store. The payload replaces
// all the editable fields, so one that the page left out falls back to its default instead of
// keeping the stored value.
Result<StateReply, CommandError> save_environment(AppState& state, const EnvironmentPayload& payload) {
    return change_and_reply(state, [&](Store& store) {
        const uint64_t now = now_ms();
        // Without an id, one is made from the name and the current time. The same `now` also
        // serves as `createdAt`, so both agree.
        const std::string id = payload.id ? *payload.id : new_id(payload.name, now);
        Environment environment;
        environment.id = id;
        environment.name = payload.name;
        environment.url = payload.url;
        environment.versionId = payload.versionId;
        environment.favorite = payload.favorite;
        environment.notes = payload.notes;
        // The payload has no timestamps, so they are carried over from the stored record; without
        // this, each edit would reset them. They are copied before `put_environment` changes the
        // store that `stored` points into. An id that is given but not found gets a fresh
        // `createdAt`.
        if (const Environment* stored = find_environment(store.config, id)) {
            environment.createdAt = stored->createdAt;
            environment.lastUsedAt = stored->lastUsedAt;
        } else {
            environment.createdAt = now;
        }
        return put_environment(store, std::move(environment));
    });
}

Result<StateReply, CommandError> delete_environment(AppState& state, std::string_view id) {
    return change_and_reply(state, [&](Store& store) { return remove_environment(store, id); });
}

Result<StateReply, CommandError> toggle_favorite(AppState& state, std::string_view id) {
    return change_and_reply(state, [&](Store& store) { return flip_favorite(store, id); });
}

Result<StateReply, CommandError> delete_version(AppState& state, std::string_view id) {
    return change_and_reply(state, [&](Store& store) { return remove_version(store, id); });
}

Result<StateReply, CommandError> save_settings(AppState& state, Settings settings) {
    // `settings` is this function's own copy, so it can be moved on.
    return change_and_reply(state, [&](Store& store) { return set_settings(store, std::move(settings)); });
}

Result<StateReply, CommandError> save_version(AppState& state, const VersionPayload& payload) {
    // The probe of a changed executable runs under the lock, so no other change slips between.
    return change_and_reply(state, [&](Store& store) {
        const uint64_t now = now_ms();
        const std::string id = payload.id ? *payload.id : new_id(payload.label, now);
        const Version* stored = find_version(store.config, id);
        // Trimmed and resolved before use, because the comparison with the stored path further
        // down needs both in the same form.
        const fs::path executable = resolve_executable(fs::path(trimmed(payload.executable)));

        Version version;
        version.id = id;
        version.label = trimmed(payload.label);
        version.executable = executable;
        // An edit keeps the recorded `os` and creation time; a new record gets this build's
        // platform and the current time.
        version.os = stored ? stored->os : kThisOs;
        version.port = payload.port;
        version.createdAt = stored ? stored->createdAt : now;
        // The same path keeps the detected version without running a probe: changing the port from
        // 8080 to 9090 touches nothing else. A different path is probed, and if that finds nothing
        // `detected` stays at its default, so the old file's version is not shown for the new one.
        if (stored && stored->executable == executable) {
            version.detected = stored->detected;
        } else if (auto probed = probe_agent_version(executable)) {
            version.detected = display_agent_version(*probed);
        }
        return put_edited_version(store, std::move(version));
    });
}

Result<ImportResult, CommandError> import_webagent(AppState& state, const ImportPayload& payload) {
    // The import into the library runs before the lock is taken, so other commands need not wait
    // for the file work.
    auto imported = import_to_library(fs::path(trimmed(payload.path)), library_dir());
    if (!imported) return Err{CommandError::from(imported.error())};
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    Store& store = *guard.value();
    auto registered = register_version(store, imported.value(), payload.label, payload.port);
    if (!registered) return Err{CommandError::from(registered.error())};
    // Braced initialisers are evaluated left to right, and the snapshot is taken after
    // `register_version`, so the state already contains the returned version.
    return ImportResult{state_reply(store), std::move(registered.value()), imported.value().reused};
}

// The outcome of the adoption is discarded on purpose of the reply: whatever it came to, the
// current state is answered. The lock is taken here after that call has returned.
Result<StateReply, CommandError> scan_installed(AppState& state) {
    (void)adopt_installed_webagents(state);
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    return state_reply(*guard.value());
}

std::optional<std::string> probe_version(std::string_view path) {
    // The trimmed path serves both attempts: the executable is probed first, and the path's own
    // wording is consulted when that gives nothing.
    const fs::path target(trimmed(path));
    auto found = probe_agent_version(target);
    if (!found) found = version_from_path(target);
    if (!found) return std::nullopt;
    return display_agent_version(*found);
}

}  // namespace morvane

namespace morvane {

// Blocks its thread until the dialog is answered, so it must not be called on the event-loop
// thread: the dispatched task that shows the dialog needs that thread to run.
std::optional<std::string> pick_executable(Host& host, const std::optional<std::string>& title) {
    using Chosen = std::optional<std::filesystem::path>;
    // The dialog side holds the only promise: when it is dropped unanswered the wait ends.
    auto channel = std::make_shared<std::promise<Chosen>>();
    std::future<Chosen> answer = channel->get_future();
    // The task owns the title text and its share of the promise, since it may still run after this
    // function has returned early. A late answer then sets a value that nobody reads.
    host.dispatch([&host, channel = std::move(channel), text = title.value_or(kPickTitle)]() mutable {
        host.pick_file(text, [channel = std::move(channel)](Chosen chosen) {
            try {
                channel->set_value(std::move(chosen));
            } catch (const std::future_error&) {
                // Answered twice: the first answer stands.
            }
        });
    });
    const auto closing = host.state().get<ClosingFlag>();
    // Wakes every 100 ms to look at the closing flag, so an open dialog does not hold up the
    // program's end. Without a registered `ClosingFlag` the wait ends by the answer or the dropped
    // promise.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (closing && closing->closing.load()) return std::nullopt;
    Chosen chosen;
    try {
        // A promise dropped without a value also makes the future ready, and `get` then throws
        // `future_error`; this is treated like a cancelled dialog.
        chosen = answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
    if (!chosen || chosen->empty()) return std::nullopt;
    return path_text(*chosen);
}

}  // namespace morvane
