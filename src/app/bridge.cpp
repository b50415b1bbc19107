// Text rules of the page bridge; the GTK side only moves these strings.
#include "bridge.hpp"

#include "store.hpp"

namespace morvane {

bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(kOwnOrigin)) return false;
    std::string_view rest = uri.substr(kOwnOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool bridge_token_matches(std::string_view given, std::string_view token) {
    if (token.empty() || given.size() != token.size()) return false;
    // Compared in full whatever differs, so the time says nothing about the token.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

Result<BridgeCall, std::string> read_bridge_message(std::string_view json_text, std::string_view token) {
    const auto unknown = [] { return Err{std::string("mensagem de origem desconhecida")}; };
    // Only the bridge knows the token, so a text that does not hold it is refused before any of
    // it is parsed, however large or deep. The engine does not keep the keys in order, so the
    // token is looked for anywhere; the parsed message must then carry it at its top.
    if (token.empty() || token.find_first_of("\"\\") != std::string_view::npos) return unknown();
    const std::string written = "\"token\":\"" + std::string(token) + "\"";
    if (json_text.find(written) == std::string_view::npos) return unknown();

    auto parsed = parse_json_strict(json_text, LoneSurrogates::Keep);
    if (!parsed || !parsed->is_object()) return Err{std::string("mensagem inválida")};
    nlohmann::json& j = *parsed;
    auto given = j.find("token");
    if (given == j.end() || !given->is_string() ||
        !bridge_token_matches(given->get_ref<const std::string&>(), token))
        return unknown();
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return Err{std::string("mensagem sem comando")};
    BridgeCall call{cmd->get<std::string>(), nlohmann::json::object()};
    auto args = j.find("args");
    if (args != j.end() && !args->is_null()) {
        if (!args->is_object()) return Err{"argumentos inválidos para o comando " + call.cmd};
        call.args = std::move(*args);
    }
    return call;
}

std::string reply_envelope(bool ok, std::string_view json) {
    // The replies are the commands' own JSON text; wrapped as they are, never parsed again.
    if (json.empty()) {
        ok = false;
        json = "\"resposta inválida do programa\"";
    }
    std::string out;
    out.reserve(json.size() + 24);
    out += ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    out += json;
    out += '}';
    return out;
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
    // ASCII-only JSON is also a valid script literal, whatever the payload holds.
    const auto dump = [](const nlohmann::json& v) {
        return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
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
