// The update channel, the update preferences and the five update commands' bodies; no platform
// code.
#include "update.hpp"

#include <cstdlib>

#include "app_state.hpp"
#include "unicode.hpp"
#include "update_http.hpp"
#include "update_install.hpp"

namespace morvane {
namespace {

constexpr const char* kNoState = "estado do app indisponível";
// 4u << 20 is 4,194,304 bytes (4 MiB). fetch_text gives up on a manifest body that would grow past
// this.
constexpr std::size_t kManifestLimit = 4u << 20;

// Null until register_updater has run for this host, so each caller has to test the result before
// using it.
std::shared_ptr<UpdaterRegistration> registration(Host& app) {
    return app.state().get<UpdaterRegistration>();
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from`
    // cannot loop. `from` must not be empty, as an empty pattern matches at every position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Copies Settings under the store lock, lets `change` edit the copy and saves it.
Status<std::string> write_prefs(Host& app, const std::function<void(UpdatePrefs&)>& change) {
    auto state = app_state(app);
    if (!state) return Err{std::string(kNoState)};
    // The guard lives until the function returns, which makes copy, change and save one step.
    // Releasing it earlier would let another writer's settings be overwritten by this older copy.
    auto guard = lock_store(*state);
    if (!guard) return Err{guard.error().message};
    Store& store = *guard.value();
    Settings settings = store.config.settings;
    // `change` runs here, before the function returns, so callers may pass lambdas that capture
    // their own locals by reference.
    change(settings.updates);
    auto saved = set_settings(store, std::move(settings));
    if (!saved) return Err{saved.error().text()};
    return ok_unit;
}

}  // namespace

void register_updater(Host& host, const nlohmann::ordered_json& settings, const SemVer& current) {
    auto r = std::make_shared<UpdaterRegistration>();
    r->settings = settings;
    r->current = current;
    r->packaging_kind = std::string(kPackagingKind);
    // The path is resolved once, at registration. The installer and the restart closure then agree
    // on the same file even after an installation has replaced it.
    r->program = running_program();
    r->restart = [program = r->program] { restart_program(program); };
    // ManagedState keeps the first value of a type, so a second registration on the same host has
    // no effect.
    host.state().manage(std::move(r));
}

ShellModule updater_module() {
    return ShellModule{"updater",
                       [](Host& host, const AppContext& context, const nlohmann::ordered_json& settings) {
                           // The version compared with the manifest's comes from the context's
                           // package; update_status falls back to kProductVersion only when
                           // nothing was registered.
                           register_updater(host, settings, context.package.version);
                       }};
}

std::vector<std::string> configured_endpoints(const nlohmann::ordered_json& endpoints) {
    std::vector<std::string> out;
    if (!endpoints.is_array()) return out;
    for (const auto& item : endpoints)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

Result<Url, std::string> channel_endpoint(std::string_view text, std::string_view channel) {
    std::string address(text);
    if (channel == "beta") address = replace_all(std::move(address), "latest.json", "latest-beta.json");
    auto url = parse_url(address);
    if (!url) return Err{"endereço de atualização inválido: " + url.error()};
    return url;
}

Result<std::vector<Url>, std::string> update_endpoints(Host& app, std::string_view channel) {
    std::vector<std::string> source;
    const char* env = std::getenv("MORVANE_UPDATE_URL");
    std::string_view trimmed = env ? trim_unicode_space(env) : std::string_view{};
    // A usable environment value replaces the whole registered list with one address. A value that
    // is blank or not valid UTF-8 is ignored, and the registered endpoints are used. Either way
    // the channel rewrite below applies.
    if (env && is_valid_utf8(env) && !trimmed.empty()) {
        source.emplace_back(trimmed);
    } else if (auto r = registration(app);
               r && r->settings.is_object() && r->settings.contains("endpoints")) {
        source = configured_endpoints(r->settings.at("endpoints"));
    }
    std::vector<Url> urls;
    for (const auto& item : source) {
        auto url = channel_endpoint(item, channel);
        // One address that does not parse fails the whole list. Having no source at all is not an
        // error here: the result is an empty list, which UpdaterBuilder::build refuses later.
        if (!url) return Err{url.error()};
        urls.push_back(std::move(url.value()));
    }
    return urls;
}

bool updater_configured(Host& app) {
    auto r = registration(app);
    if (!r || !r->settings.is_object()) return false;
    auto key = r->settings.find("pubkey");
    // Only the presence of a key is judged here; whether it decodes shows up later, when a package
    // is verified.
    if (key == r->settings.end() || !key->is_string() || is_blank(key->get<std::string>())) return false;
    // The channel only alters the manifest's file name, so "stable" stands in for both. An
    // environment address counts as an endpoint too, but cannot make up for a missing key.
    auto endpoints = update_endpoints(app, "stable");
    return endpoints && !endpoints.value().empty();
}

UpdatePrefs read_update_prefs(Host& app) {
    auto state = app_state(app);
    // Missing state and a failed lock both give default preferences, so a caller cannot tell them
    // from stored ones. That suits reading; write_prefs reports the same cases as errors.
    if (!state) return UpdatePrefs{};
    auto guard = state->store_mutex.lock();
    if (!guard) return UpdatePrefs{};
    return (*guard)->config.settings.updates;
}

Status<std::string> clear_skipped_version(Host& app) {
    return write_prefs(app, [](UpdatePrefs& p) { p.skipped.reset(); });
}

std::string write_compact(const UpdateStatus& status) {
    nlohmann::ordered_json j;
    j["current"] = status.current;
    j["configured"] = status.configured;
    j["autoCheck"] = status.autoCheck;
    j["channel"] = status.channel;
    // An absent value is written as an explicit null, so the key is present in every reply.
    j["skipped"] = status.skipped ? nlohmann::ordered_json(*status.skipped) : nlohmann::ordered_json(nullptr);
    // An indent of -1 gives a single line. The replace handler substitutes invalid UTF-8, where
    // the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UpdateStatus update_status(Host& app) {
    UpdatePrefs prefs = read_update_prefs(app);
    auto r = registration(app);
    std::string current = r ? r->current.text() : std::string(kProductVersion);
    return UpdateStatus{current, updater_configured(app), prefs.autoCheck, prefs.channel, prefs.skipped};
}

Status<std::string> update_skip(Host& app, std::string version) {
    // The text is stored as given; update_check later compares it for equality with the offered
    // version's text, so it holds back that one version and not later ones.
    return write_prefs(app, [&](UpdatePrefs& p) { p.skipped = std::move(version); });
}

Status<std::string> update_set_prefs(Host& app, bool auto_check, std::string channel) {
    // Checked before anything is written, so an unknown channel leaves auto_check unsaved as well.
    // Otherwise both values go out in a single save.
    if (channel != "beta" && channel != "stable") return Err{"canal desconhecido: " + channel};
    return write_prefs(app, [&](UpdatePrefs& p) {
        p.autoCheck = auto_check;
        p.channel = std::move(channel);
    });
}

// ---- The updater ----

UpdaterBuilder::UpdaterBuilder(const UpdaterRegistration& r) {
    m_updater.current = r.current;
    m_updater.packaging_kind = r.packaging_kind;
    const auto& s = r.settings;
    if (!s.is_object() || !s.contains("pubkey") || !s.at("pubkey").is_string()) {
        // A constructor cannot return a Result, so the error is kept here and build() reports it.
        m_settings_error = "o atualizador não tem chave pública configurada";
        return;
    }
    m_updater.pubkey = s.at("pubkey").get<std::string>();
    auto signed_version = s.find("requireSignedVersion");
    m_updater.require_signed_version =
        signed_version != s.end() && signed_version->is_boolean() && signed_version->get<bool>();
}

Status<std::string> UpdaterBuilder::set_endpoints(std::vector<Url> endpoints) {
    for (const auto& url : endpoints)
        if (url.scheme != "https")
            return Err{
                std::string("The configured updater endpoint must use a secure protocol like `https`.")};
    m_updater.endpoints = std::move(endpoints);
    return ok_unit;
}

Result<Updater, std::string> UpdaterBuilder::build() const {
    // The settings error comes before the missing-endpoint error, so with both faults the caller
    // hears about the key.
    if (m_settings_error) return Err{*m_settings_error};
    if (m_updater.endpoints.empty()) return Err{std::string("o atualizador não tem endereço configurado")};
    return m_updater;
}

Result<std::optional<FoundUpdate>, std::string> Updater::check() const {
    // The first endpoint that gives a readable manifest decides; the last failure is reported.
    std::string last_error;
    for (const auto& endpoint : endpoints) {
        auto answer = fetch_text(endpoint.href(), timeout_s, kManifestLimit);
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        // 204 is a decisive "no update": the remaining endpoints are not asked. A transport error,
        // another status outside 200 to 299 or an unreadable manifest moves on to the next one.
        if (answer->status == 204) return std::optional<FoundUpdate>{};
        if (answer->status < 200 || answer->status > 299) {
            last_error = "o servidor de atualização respondeu com o estado " + std::to_string(answer->status);
            continue;
        }
        auto found = read_manifest(answer->body, current, packaging_kind);
        if (!found) {
            last_error = found.error();
            continue;
        }
        if (found.value()) {
            // The key comes from the registered settings, not from the manifest, so a server
            // cannot name the key its own package is checked against.
            found.value()->pubkey = pubkey;
            found.value()->require_signed_version = require_signed_version;
        }
        return found;
    }
    // Reached when every endpoint failed. With an empty list the text would be empty too, which
    // build() rules out.
    return Err{last_error};
}

// ---- Commands ----

Result<std::optional<UpdateInfo>, std::string> update_check(Host& app, bool manual) {
    if (!updater_configured(app))
        return Err{std::string(
            "esta build não tem atualização automática configurada (endereço ou chave pública ausente)")};
    UpdatePrefs prefs = read_update_prefs(app);
    auto r = registration(app);
    if (!r) return Err{std::string("o atualizador não foi registrado")};
    UpdaterBuilder builder(*r);
    auto endpoints = update_endpoints(app, prefs.channel);
    if (!endpoints) return Err{endpoints.error()};
    if (auto set = builder.set_endpoints(std::move(endpoints.value())); !set) return Err{set.error()};
    // The limit holds for each endpoint separately: three that do not answer can keep this call
    // busy for about 60 seconds.
    builder.set_timeout(20);
    auto updater = builder.build();
    if (!updater) return Err{updater.error()};
    auto found = updater->check();
    if (!found) return Err{"falha ao buscar atualização: " + found.error()};

    auto pending = app.state().get<PendingUpdate>();
    if (!found.value()) {
        // Drops an offer from an earlier check, so update_install cannot act on it once the server
        // no longer offers anything newer.
        if (pending) pending->clear();
        return std::optional<UpdateInfo>{};
    }
    FoundUpdate& update = *found.value();
    // A skipped version is held back from automatic checks only; a manual check offers it again.
    bool offered = manual || !prefs.skipped || *prefs.skipped != update.version.text();
    if (!offered) return std::optional<UpdateInfo>{};
    // The reply is built first because the next line moves the update away.
    UpdateInfo info = update_info(update);
    if (pending) pending->replace(std::move(update));
    return std::optional<UpdateInfo>(std::move(info));
}

Status<std::string> update_install(Host& app) {
    auto pending = app.state().get<PendingUpdate>();
    std::any taken = pending ? pending->take() : std::any{};
    // The pointer form of any_cast gives null for an empty any, so missing PendingUpdate state and
    // no stored offer end in the same error. The pointer refers into `taken`, which must outlive
    // the installation.
    auto* update = std::any_cast<FoundUpdate>(&taken);
    if (!update) return Err{std::string("nenhuma atualização pendente")};
    auto r = registration(app);
    if (!r) return Err{std::string("o atualizador não foi registrado")};

    uint64_t downloaded = 0;
    auto on_chunk = [&app, &downloaded](std::size_t length, std::optional<uint64_t> total) {
        // The page gets the running sum, not the chunk size: chunks of 16384 and 8192 bytes report
        // 16384 and then 24576.
        downloaded += length;
        nlohmann::json payload;
        payload["downloaded"] = downloaded;
        payload["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
        app.emit("update-progress", std::move(payload));
    };
    auto installed = download_and_install(*update, r->program, on_chunk);
    if (!installed) return Err{"falha ao instalar a atualização: " + installed.error()};
    (void)clear_skipped_version(app);
    // Does not return when it succeeds, so the skipped version has to be cleared before it. The
    // return below is reached only when no restart function was registered.
    if (r->restart) r->restart();
    return ok_unit;
}

}  // namespace morvane
