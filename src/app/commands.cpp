// The commands' argument records, their replies and the bodies of the record commands.
#include "commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <span>

#include "activation.hpp"
#include "json_read.hpp"
#include "launcher.hpp"
#include "library.hpp"
#include "unicode.hpp"

namespace morvane {

using nlohmann::json;

std::string json_unexpected(const json& v) {
    return describe_json_value(v);
}

std::string json_invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

std::optional<std::string> json_text_complaint(const json& v) {
    if (!v.is_string()) return json_invalid_type(v, "a string");
    if (!is_valid_utf8(v.get_ref<const std::string&>()))
        return std::string("invalid value: string that is not valid Unicode, expected a string");
    return std::nullopt;
}

namespace {

using Complaint = std::optional<std::string>;

Complaint read_text(const json& v, std::string& out) {
    if (auto c = json_text_complaint(v)) return c;
    out = v.get<std::string>();
    return std::nullopt;
}

Complaint read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string text;
    if (auto c = read_text(v, text)) return c;
    out = std::move(text);
    return std::nullopt;
}

Complaint read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return json_invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

Complaint read_optional_port(const json& v, std::optional<uint16_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        uint64_t n = v.get<uint64_t>();
        if (n > 65535) return "invalid value: integer `" + v.dump() + "`, expected u16";
        out = static_cast<uint16_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u16";
    return json_invalid_type(v, "u16");
}

// One field of an argument record, in field order.
template <class R>
struct Field {
    std::string_view key;
    Complaint (*read)(const json&, R&);
    bool required;  // in the object form
};

template <class R>
struct RecordShape {
    std::string_view name;  // "struct VersionPayload"
    std::span<const Field<R>> fields;
    std::size_t array_minimum;  // leading values the array form must give
};

// Unknown keys are skipped; a parsed value cannot hold a key twice.
template <class R>
Result<R, JsonError> read_record(const json& v, const RecordShape<R>& shape) {
    R record{};
    if (v.is_object()) {
        for (const auto& field : shape.fields) {
            auto it = v.find(field.key);
            if (it == v.end()) continue;
            if (auto c = field.read(*it, record)) return Err{JsonError{*c}};
        }
        for (const auto& field : shape.fields)
            if (field.required && !v.contains(field.key))
                return Err{JsonError{"missing field `" + std::string(field.key) + "`"}};
        return record;
    }
    if (v.is_array()) {
        const std::string with =
            std::string(shape.name) + " with " + std::to_string(shape.fields.size()) + " elements";
        if (v.size() > shape.fields.size())
            return Err{JsonError{"invalid length " + std::to_string(v.size()) +
                                 ", expected fewer elements in array"}};
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto c = shape.fields[i].read(v[i], record)) return Err{JsonError{*c}};
        if (v.size() < shape.array_minimum)
            return Err{JsonError{"invalid length " + std::to_string(v.size()) + ", expected " + with}};
        return record;
    }
    return Err{JsonError{json_invalid_type(v, shape.name)}};
}

const std::array<Field<EnvironmentPayload>, 6> kEnvironmentFields{{
    {"id", [](const json& v, EnvironmentPayload& r) { return read_optional_text(v, r.id); }, false},
    {"name", [](const json& v, EnvironmentPayload& r) { return read_text(v, r.name); }, true},
    {"url", [](const json& v, EnvironmentPayload& r) { return read_text(v, r.url); }, true},
    {"versionId", [](const json& v, EnvironmentPayload& r) { return read_optional_text(v, r.versionId); },
     false},
    {"favorite", [](const json& v, EnvironmentPayload& r) { return read_bool(v, r.favorite); }, false},
    {"notes", [](const json& v, EnvironmentPayload& r) { return read_text(v, r.notes); }, false},
}};

const std::array<Field<VersionPayload>, 4> kVersionFields{{
    {"id", [](const json& v, VersionPayload& r) { return read_optional_text(v, r.id); }, false},
    {"label", [](const json& v, VersionPayload& r) { return read_text(v, r.label); }, true},
    {"executable", [](const json& v, VersionPayload& r) { return read_text(v, r.executable); }, true},
    {"port", [](const json& v, VersionPayload& r) { return read_optional_port(v, r.port); }, false},
}};

const std::array<Field<ImportPayload>, 3> kImportFields{{
    {"path", [](const json& v, ImportPayload& r) { return read_text(v, r.path); }, true},
    {"label", [](const json& v, ImportPayload& r) { return read_optional_text(v, r.label); }, false},
    {"port", [](const json& v, ImportPayload& r) { return read_optional_port(v, r.port); }, false},
}};

}  // namespace

Result<EnvironmentPayload, JsonError> read_environment_payload(const nlohmann::json& value) {
    return read_record<EnvironmentPayload>(value, {"struct EnvironmentPayload", kEnvironmentFields, 4});
}

Result<VersionPayload, JsonError> read_version_payload(const nlohmann::json& value) {
    return read_record<VersionPayload>(value, {"struct VersionPayload", kVersionFields, 3});
}

Result<ImportPayload, JsonError> read_import_payload(const nlohmann::json& value) {
    return read_record<ImportPayload>(value, {"struct ImportPayload", kImportFields, 1});
}

// ---- Replies ----

StateReply state_reply(const Store& store) {
    return StateReply{snapshot(store), kThisOs};
}

namespace {

nlohmann::ordered_json running_json(const RunningAgent& agent) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pid"] = agent.pid;
    j["name"] = agent.name;
    if (agent.exe) j["exe"] = path_text(*agent.exe);
    return j;
}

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

std::string write_compact(const ImportResult& result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["state"] = state_json(result.state);
    j["version"] = to_ordered_json(result.version);
    j["reused"] = result.reused;
    return dump(j);
}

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
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    return state_reply(*guard.value());
}

namespace {

namespace fs = std::filesystem;

// Runs one core operation under the store lock and answers the state it leaves.
template <class Op>
Result<StateReply, CommandError> change_and_reply(AppState& state, Op&& op) {
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    Store& store = *guard.value();
    auto changed = op(store);
    if (!changed) return Err{CommandError::from(changed.error())};
    return state_reply(store);
}

std::string trimmed(std::string_view text) {
    return std::string(trim_unicode_space(text));
}

}  // namespace

Result<StateReply, CommandError> save_environment(AppState& state, const EnvironmentPayload& payload) {
    return change_and_reply(state, [&](Store& store) {
        const uint64_t now = now_ms();
        const std::string id = payload.id ? *payload.id : new_id(payload.name, now);
        Environment environment;
        environment.id = id;
        environment.name = payload.name;
        environment.url = payload.url;
        environment.versionId = payload.versionId;
        environment.favorite = payload.favorite;
        environment.notes = payload.notes;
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
    return change_and_reply(state, [&](Store& store) { return set_settings(store, std::move(settings)); });
}

Result<StateReply, CommandError> save_version(AppState& state, const VersionPayload& payload) {
    // The probe of a changed executable runs under the lock, so no other change slips between.
    return change_and_reply(state, [&](Store& store) {
        const uint64_t now = now_ms();
        const std::string id = payload.id ? *payload.id : new_id(payload.label, now);
        const Version* stored = find_version(store.config, id);
        const fs::path executable = resolve_executable(fs::path(trimmed(payload.executable)));

        Version version;
        version.id = id;
        version.label = trimmed(payload.label);
        version.executable = executable;
        version.os = stored ? stored->os : kThisOs;
        version.port = payload.port;
        version.createdAt = stored ? stored->createdAt : now;
        if (stored && stored->executable == executable) {
            version.detected = stored->detected;
        } else if (auto probed = probe_agent_version(executable)) {
            version.detected = display_agent_version(*probed);
        }
        return put_edited_version(store, std::move(version));
    });
}

Result<ImportResult, CommandError> import_webagent(AppState& state, const ImportPayload& payload) {
    auto imported = import_to_library(fs::path(trimmed(payload.path)), library_dir());
    if (!imported) return Err{CommandError::from(imported.error())};
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    Store& store = *guard.value();
    auto registered = register_version(store, imported.value(), payload.label, payload.port);
    if (!registered) return Err{CommandError::from(registered.error())};
    return ImportResult{state_reply(store), std::move(registered.value()), imported.value().reused};
}

Result<StateReply, CommandError> scan_installed(AppState& state) {
    (void)adopt_installed_webagents(state);
    auto guard = lock_store(state);
    if (!guard) return Err{guard.error()};
    return state_reply(*guard.value());
}

std::optional<std::string> probe_version(std::string_view path) {
    const fs::path target(trimmed(path));
    auto found = probe_agent_version(target);
    if (!found) found = version_from_path(target);
    if (!found) return std::nullopt;
    return display_agent_version(*found);
}

}  // namespace morvane

namespace morvane {

std::optional<std::string> pick_executable(Host& host, const std::optional<std::string>& title) {
    using Chosen = std::optional<std::filesystem::path>;
    // The dialog side holds the only promise: when it is dropped unanswered the wait ends.
    auto channel = std::make_shared<std::promise<Chosen>>();
    std::future<Chosen> answer = channel->get_future();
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
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (closing && closing->closing.load()) return std::nullopt;
    Chosen chosen;
    try {
        chosen = answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
    if (!chosen || chosen->empty()) return std::nullopt;
    return path_text(*chosen);
}

}  // namespace morvane
