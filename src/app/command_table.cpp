// The 17 commands: mode, error form, argument reading and the binding of each body.
#include <array>

#include "activation.hpp"
#include "commands.hpp"
#include "update.hpp"

namespace morvane {
namespace {

using nlohmann::json;
using Bound = Result<BoundBody, std::string>;

// ---- Shell-given parameters and page arguments ----

Result<std::shared_ptr<AppState>, std::string> state_param(const CallContext& call) {
    // A call without a host takes the same path as a host without AppState, so neither reaches a
    // null dereference.
    std::shared_ptr<AppState> state = call.host ? app_state(*call.host) : nullptr;
    if (!state) return Err{missing_state_text(call.command, "state")};
    return state;
}

// The value under a required key.
Result<const json*, std::string> required(const CallContext& call, std::string_view key) {
    // Arguments that are not an object are reported as a missing key, with the same text as an
    // object that lacks it.
    if (!call.args.is_object()) return Err{missing_key_text(call.command, key)};
    auto it = call.args.find(key);
    if (it == call.args.end()) return Err{missing_key_text(call.command, key)};
    // Points into the call's arguments instead of copying them. The readers below turn it into
    // values of their own, and a body must capture those values, not this pointer.
    return &*it;
}

// The reader fills text and returns an empty optional on success; a returned complaint is wrapped
// with the command and key, so the page learns which argument was refused.
Result<std::string, std::string> text_arg(const CallContext& call, std::string_view key) {
    auto v = required(call, key);
    if (!v) return Err{v.error()};
    std::string text;
    if (auto complaint = read_text_value(**v, text))
        return Err{invalid_arg_text(call.command, key, *complaint)};
    return text;
}

// A key that may be left out or null.
Result<std::optional<std::string>, std::string> optional_text_arg(const CallContext& call,
                                                                  std::string_view key) {
    // Unlike in required, arguments that are not an object count here as the key being left out,
    // not as an error.
    if (!call.args.is_object()) return std::optional<std::string>{};
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>{};
    // A value that is present and not null must still be text: {"title": null} gives an empty
    // optional, while a value text_arg refuses fails the binding.
    auto text = text_arg(call, key);
    if (!text) return Err{text.error()};
    return std::optional<std::string>(std::move(text.value()));
}

Result<bool, std::string> bool_arg(const CallContext& call, std::string_view key) {
    auto v = required(call, key);
    if (!v) return Err{v.error()};
    bool value = false;
    if (auto complaint = read_bool_value(**v, value))
        return Err{invalid_arg_text(call.command, key, *complaint)};
    return value;
}

// R is deduced from the reader passed in, so a binder names just the key and the function. The
// reader's JsonError is reduced to its message and wrapped with command and key, as for the plain
// arguments.
template <class R>
Result<R, std::string> record_arg(const CallContext& call, std::string_view key,
                                  Result<R, JsonError> (*read)(const json&)) {
    auto v = required(call, key);
    if (!v) return Err{v.error()};
    auto record = read(**v);
    if (!record) return Err{invalid_arg_text(call.command, key, record.error().message)};
    // The move is needed because value() names an object inside record; returning it plainly would
    // copy the whole record.
    return std::move(record.value());
}

// ---- Answers ----

template <class T>
Answer answer(Result<T, CommandError> result) {
    // An error keeps its CommandError form here, whereas a binding error reaches the page as plain
    // text through the dispatcher.
    if (!result) return Answer::failure(result.error());
    return Answer::success(write_compact(result.value()));
}

// A JSON string or null.
Answer answer(const std::optional<std::string>& text) {
    // The replace handler turns invalid UTF-8 into the replacement character; with the default
    // handler dump would throw and the reply would be lost to an error.
    return Answer::success(text ? json(*text).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
}

// ---- Binders, one per command ----

Bound bind_get_state(const CallContext& call) {
    // Binding and running are separate steps: what can be refused is refused here, and the
    // returned body captures the shared_ptr by value, so AppState stays alive until the body is
    // done.
    auto state = state_param(call);
    if (!state) return Err{state.error()};
    return BoundBody([state = state.value()] { return answer(get_state(*state)); });
}

// The state is checked before the payload, so a call that lacks both reports the missing state.
// The payload is moved into the body, which no longer depends on the call's arguments.
Bound bind_save_environment(const CallContext& call) {
    auto state = state_param(call);
    if (!state) return Err{state.error()};
    auto payload = record_arg(call, "payload", read_environment_payload);
    if (!payload) return Err{payload.error()};
    return BoundBody([state = state.value(), payload = std::move(payload.value())] {
        return answer(save_environment(*state, payload));
    });
}

// The commands that take the state and one record id: delete_environment, toggle_favorite,
// delete_version.
template <Result<StateReply, CommandError> (*Op)(AppState&, std::string_view)>
Bound bind_state_and_id(const CallContext& call) {
    // Op is a template argument, not a captured value, so each instantiation has the same
    // signature as the other binders and fits the table directly.
    auto state = state_param(call);
    if (!state) return Err{state.error()};
    auto id = text_arg(call, "id");
    if (!id) return Err{id.error()};
    return BoundBody([state = state.value(), id = std::move(id.value())] { return answer(Op(*state, id)); });
}

Bound bind_save_version(const CallContext& call) {
    auto state = state_param(call);
    if (!state) return Err{state.error()};
    auto payload = record_arg(call, "payload", read_version_payload);
    if (!payload) return Err{payload.error()};
    return BoundBody([state = state.value(), payload = std::move(payload.value())] {
        return answer(save_version(*state, payload));
    });
}

// Same order as the other saving binders, but the record is read from the key "settings" instead
// of "payload".
Bound bind_save_settings(const CallContext& call) {
    auto state = state_param(call);
    if (!state) return Err{state.error()};
    auto settings = record_arg(call, "settings", read_settings_value);
    if (!settings) return Err{settings.error()};
    return BoundBody([state = state.value(), settings = std::move(settings.value())] {
        return answer(save_settings(*state, settings));
    });
}

// AppState is looked up just to refuse the call early; the body keeps the host, because
// run_activation works from it. That pointer is not owned, so the host must outlive the body;
// shutdown_app waits for running bodies for this reason.
Bound bind_activate(const CallContext& call) {
    if (!call.host || !app_state(*call.host)) return Err{missing_state_text(call.command, "app")};
    auto id = text_arg(call, "id");
    if (!id) return Err{id.error()};
    return BoundBody(
        [host = call.host, id = std::move(id.value())] { return answer(run_activation(*host, id)); });
}

// AppState is not required here, just the host. The title may be missing or null, and the empty
// optional is then handed on to pick_executable.
Bound bind_pick_executable(const CallContext& call) {
    if (!call.host) return Err{missing_state_text(call.command, "app")};
    auto title = optional_text_arg(call, "title");
    if (!title) return Err{title.error()};
    return BoundBody([host = call.host, title = std::move(title.value())] {
        return answer(pick_executable(*host, title));
    });
}

// The asynchronous bodies reach AppState through the application handle.
Result<std::shared_ptr<AppState>, std::string> handle_state(const CallContext& call) {
    // Same lookup as state_param, but a failure names "app" instead of "state" in its text.
    std::shared_ptr<AppState> state = call.host ? app_state(*call.host) : nullptr;
    if (!state) return Err{missing_state_text(call.command, "app")};
    return state;
}

// As an asynchronous command it is bound on a runtime worker, and the body then runs through
// spawn_blocking. Both captures are therefore owned by the body, not borrowed from the call.
Bound bind_import_webagent(const CallContext& call) {
    auto state = handle_state(call);
    if (!state) return Err{state.error()};
    auto payload = record_arg(call, "payload", read_import_payload);
    if (!payload) return Err{payload.error()};
    return BoundBody([state = state.value(), payload = std::move(payload.value())] {
        return answer(import_webagent(*state, payload));
    });
}

// Takes nothing from the page, so a missing state is the one error this binder returns.
Bound bind_scan_installed(const CallContext& call) {
    auto state = handle_state(call);
    if (!state) return Err{state.error()};
    return BoundBody([state = state.value()] { return answer(scan_installed(*state)); });
}

// Needs neither host nor state: the path text is all that the body captures.
Bound bind_probe_version(const CallContext& call) {
    auto path = text_arg(call, "path");
    if (!path) return Err{path.error()};
    return BoundBody([path = std::move(path.value())] { return answer(probe_version(path)); });
}

// The update commands answer their errors as plain texts.
Answer plain(const Status<std::string>& done) {
    // A success carries no value, yet the reply must still be JSON text, so it is the literal
    // null; an empty reply would be turned into an error by reply_envelope.
    if (!done) return Answer::failure_text(done.error());
    return Answer::success("null");
}

// Hands out the host as a plain pointer without checking AppState. The update bodies capture it,
// so the host must stay alive until they end.
Result<Host*, std::string> app_param(const CallContext& call) {
    if (!call.host) return Err{missing_state_text(call.command, "app")};
    return call.host;
}

Bound bind_update_status(const CallContext& call) {
    auto app = app_param(call);
    if (!app) return Err{app.error()};
    return BoundBody([app = app.value()] { return Answer::success(write_compact(update_status(*app))); });
}

// The version is required and copied into the body; a missing key or a refused value ends the call
// before update_skip runs.
Bound bind_update_skip(const CallContext& call) {
    auto app = app_param(call);
    if (!app) return Err{app.error()};
    auto version = text_arg(call, "version");
    if (!version) return Err{version.error()};
    return BoundBody([app = app.value(), version = std::move(version.value())] {
        return plain(update_skip(*app, version));
    });
}

// Both keys are required and read before anything is stored: {"autoCheck": true} alone fails on
// "channel", and update_set_prefs is not called with half of the preferences.
Bound bind_update_set_prefs(const CallContext& call) {
    auto app = app_param(call);
    if (!app) return Err{app.error()};
    auto auto_check = bool_arg(call, "autoCheck");
    if (!auto_check) return Err{auto_check.error()};
    auto channel = text_arg(call, "channel");
    if (!channel) return Err{channel.error()};
    return BoundBody(
        [app = app.value(), auto_check = auto_check.value(), channel = std::move(channel.value())] {
            return plain(update_set_prefs(*app, auto_check, channel));
        });
}

// The body has three outcomes: an error becomes plain text, an empty optional becomes a successful
// null, and a filled one is written as JSON. The page must tell null from a failure.
Bound bind_update_check(const CallContext& call) {
    auto app = app_param(call);
    if (!app) return Err{app.error()};
    auto manual = bool_arg(call, "manual");
    if (!manual) return Err{manual.error()};
    return BoundBody([app = app.value(), manual = manual.value()] {
        auto info = update_check(*app, manual);
        if (!info) return Answer::failure_text(info.error());
        return Answer::success(info.value() ? write_compact(*info.value()) : std::string("null"));
    });
}

Bound bind_update_install(const CallContext& call) {
    auto app = app_param(call);
    if (!app) return Err{app.error()};
    return BoundBody([app = app.value()] { return plain(update_install(*app)); });
}

// The family decides the form of an unexpected failure: the dispatcher sends plain text for Update
// and a CommandError for Core.
constexpr auto Sync = CommandMode::Synchronous;
constexpr auto Async = CommandMode::Asynchronous;
constexpr auto Core = CommandFamily::Core;
constexpr auto Update = CommandFamily::Update;

}  // namespace

// Built once, on the first call, and kept until the program ends. Running jobs hold references to
// its entries, so the table must stay constant. The fourth column is read for a failed or
// cancelled asynchronous Core command, where {} gives way to the task's description: task 7 of
// pick_executable ends as "seletor de arquivos falhou: a tarefa 7 (pick_executable) falhou: ...".
// The other rows leave it empty because their failures do not use it.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table{
        {"get_state", Sync, Core, "", bind_get_state},
        {"save_environment", Sync, Core, "", bind_save_environment},
        {"delete_environment", Sync, Core, "", bind_state_and_id<delete_environment>},
        {"toggle_favorite", Sync, Core, "", bind_state_and_id<toggle_favorite>},
        {"save_version", Sync, Core, "", bind_save_version},
        {"delete_version", Sync, Core, "", bind_state_and_id<delete_version>},
        {"save_settings", Sync, Core, "", bind_save_settings},
        {"activate", Async, Core, "a troca falhou inesperadamente: {}", bind_activate},
        {"pick_executable", Async, Core, "seletor de arquivos falhou: {}", bind_pick_executable},
        {"import_webagent", Async, Core, "a importação falhou inesperadamente: {}", bind_import_webagent},
        {"scan_installed", Async, Core, "a busca falhou inesperadamente: {}", bind_scan_installed},
        {"probe_version", Async, Core, "falha ao ler a versão: {}", bind_probe_version},
        {"update_status", Sync, Update, "", bind_update_status},
        {"update_skip", Sync, Update, "", bind_update_skip},
        {"update_set_prefs", Sync, Update, "", bind_update_set_prefs},
        {"update_check", Async, Update, "", bind_update_check},
        {"update_install", Async, Update, "", bind_update_install},
    };
    return table;
}

// Names must match exactly, including case. The result points into the static table, so callers
// may keep it; null makes dispatch_command return false without answering.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : command_table())
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace morvane
