// Text rules of the page bridge; the GTK side only moves these strings.
#include "bridge.hpp"

namespace morvane {

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(kOwnOrigin)) return false;
    std::string_view rest = uri.substr(kOwnOrigin.size());
    // The prefix alone is not enough, as a longer host name could begin with the same text. After
    // the origin, "/index.html" passes, while ".example/" is refused.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Result<BridgeCall, std::string> read_bridge_message(std::string_view json_text, std::string_view token) {
    // With exceptions turned off, malformed text yields a discarded value, which is tested next.
    auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err{std::string("mensagem inválida")};
    auto t = j.find("token");
    // The token is checked before the command is looked at. An empty expected token refuses every
    // message, and the type test must precede `get_ref`, which throws on a non-string.
    if (token.empty() || t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
        return Err{std::string("mensagem de origem desconhecida")};
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return Err{std::string("mensagem sem comando")};
    BridgeCall call{cmd->get<std::string>(), nlohmann::json::object()};
    auto args = j.find("args");
    // Missing or null `args` become an empty object, so the readers further on find an object in
    // either case; an array is refused.
    if (args != j.end() && !args->is_null()) {
        if (!args->is_object()) return Err{"argumentos inválidos para o comando " + call.cmd};
        call.args = std::move(*args);
    }
    return call;
}

std::string reply_envelope(bool ok, std::string_view json) {
    // The text is inserted unquoted, so invalid JSON would break the whole envelope; it is
    // replaced by a fixed error and `ok` turns false. A valid `5` gives {"ok":true,"value":5}.
    if (!nlohmann::json::accept(json)) {
        ok = false;
        json = "\"resposta inválida do programa\"";
    }
    std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    out += json;
    out += '}';
    return out;
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
    // ASCII-only JSON is also a valid script literal, whatever the payload holds.
    const auto dump = [](const nlohmann::json& v) {
        return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    // The `&&` makes the script do nothing while the page has not defined its receiver.
    return "window.__HOST_DELIVER__ && window.__HOST_DELIVER__(" + dump(nlohmann::json(std::string(event))) +
           ", " + dump(payload) + ");";
}

std::string not_found_text(std::string_view cmd) {
    return "comando " + std::string(cmd) + " não encontrado";
}

std::string not_allowed_text(std::string_view cmd, std::string_view window) {
    return "comando " + std::string(cmd) + " não permitido na janela " + std::string(window);
}

}  // namespace morvane
