// The compiled application configuration, the permission table, the bridge scripts and the context.
#include "app_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#ifndef MORVANE_UPDATER_PUBKEY
#define MORVANE_UPDATER_PUBKEY ""
#endif
#ifndef MORVANE_UPDATE_ENDPOINT
#define MORVANE_UPDATE_ENDPOINT "https://releases.brannoway.com/morvane/latest.json"
#endif

namespace morvane {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number_part(std::string_view s) {
    // A lone "0" passes while "01" fails. The limit of 19 digits rules out overflow in the loop
    // below: the largest accepted value, 9999999999999999999, is still under 2^64, about 1.8 *
    // 10^19.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find('.', start);
        std::string_view id =
            s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty identifier comes from a leading, trailing or doubled dot, so "rc." and "rc..1"
        // both end here.
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        // Only the pre-release part is held to this rule: "rc.1" passes and "rc.01" fails, while
        // "01a" passes because it is not all digits. Build metadata may read "001".
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

constexpr std::string_view kEventCommands[] = {builtin::kEventListen, builtin::kEventUnlisten};
constexpr std::string_view kAppCommands[] = {builtin::kAppName, builtin::kAppVersion};
constexpr std::string_view kDialogCommands[] = {builtin::kDialogOpen};
constexpr std::string_view kWindowCloseCommands[] = {builtin::kWindowClose};
constexpr std::string_view kUpdaterCommands[] = {builtin::kUpdaterCheck};

constexpr PermissionSet kDefinitions[] = {
    {"core:app:default", kAppCommands},
    {"core:event:default", kEventCommands},
    {"core:window:allow-close", kWindowCloseCommands},
    {"dialog:default", kDialogCommands},
    {"updater:default", kUpdaterCommands},
};

// The sets core:window:allow-close and updater:default are defined above but not listed here, and
// kGrants has no rows for their commands, so allows() answers false for them. A change to this
// list needs the matching rows in kGrants.
constexpr std::string_view kGrantedSets[] = {"core:app:default", "core:event:default", "dialog:default"};

// The sets granted to the window `main`, resolved by hand into kGrants; a test keeps them in step.
constexpr Grant kGrants[] = {
    {builtin::kAppName, kMainWindow},       {builtin::kAppVersion, kMainWindow},
    {builtin::kDialogOpen, kMainWindow},    {builtin::kEventListen, kMainWindow},
    {builtin::kEventUnlisten, kMainWindow},
};

// The order is strict, by command and then by window, so a duplicate row fails the check just as a
// misplaced one does.
constexpr bool grants_sorted() {
    for (std::size_t i = 1; i < std::size(kGrants); ++i)
        if (!(kGrants[i - 1].command < kGrants[i].command ||
              (kGrants[i - 1].command == kGrants[i].command && kGrants[i - 1].window < kGrants[i].window)))
            return false;
    return true;
}
static_assert(grants_sorted(), "the grant table is searched by bisection");

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a `from` contained in `to` is not replaced
    // again and the loop ends. `from` must not be empty.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Runs only in the top frame, and a second run finds __HOST__ and returns. The token stays in the
// closure and goes out with each message. invoke copies args through JSON, so a cyclic object
// gives a rejected promise; the reply is JSON text whose ok field picks between resolve and throw.
// listen stores the handler before asking the shell, so an event delivered before the reply still
// reaches it. deliver walks a copy of the map, so handlers may unlisten during delivery, and one
// that throws does not stop the rest.
constexpr std::string_view kCoreBridge = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__HOST__")) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers["@HANDLER@"];
  if (!channel) return;
  const token = "@TOKEN@";
  const send = channel.postMessage.bind(channel);
  function invoke(cmd, args) {
    let message;
    try {
      message = { token: token, cmd: String(cmd), args: args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args)) };
    } catch (e) {
      return Promise.reject(String(e));
    }
    return send(message).then(function (text) {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }
  const listeners = new Map();
  let nextId = 1;
  function deliver(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent)) {
      try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  function listen(event, handler) {
    const id = nextId++;
    let forEvent = listeners.get(event);
    if (!forEvent) listeners.set(event, forEvent = new Map());
    forEvent.set(id, handler);
    return invoke("plugin:event|listen", { event: String(event), id: id }).then(function () {
      return function unlisten() {
        if (forEvent.delete(id)) invoke("plugin:event|unlisten", { event: String(event), id: id }).catch(function () {});
      };
    }, function (error) {
      forEvent.delete(id);
      throw error;
    });
  }
  Object.defineProperty(window, "__HOST_DELIVER__", { value: deliver });
  const host = {
    core: { invoke: invoke },
    event: { listen: listen },
    app: {
      getName: function () { return invoke("plugin:app|name", {}); },
      getVersion: function () { return invoke("plugin:app|version", {}); }
    },
    window: { close: function () { return invoke("plugin:window|close", {}); } }
  };
  Object.defineProperty(window, "__HOST__", { value: host, enumerable: true });
})();
)JS";

// The __HOST__ property is read-only, but its object is not frozen, which lets this script and the
// updater one add to it. The core script must have run first; without it the guard returns and
// nothing is added.
constexpr std::string_view kDialogBridge = R"JS((function () {
  "use strict";
  if (window.top !== window || !window.__HOST__) return;
  window.__HOST__.dialog = {
    open: function (options) { return window.__HOST__.core.invoke("plugin:dialog|open", options || {}); }
  };
})();
)JS";

constexpr std::string_view kUpdaterBridge = R"JS((function () {
  "use strict";
  if (window.top !== window || !window.__HOST__) return;
  window.__HOST__.updater = {
    check: function () { return window.__HOST__.core.invoke("plugin:updater|check", {}); }
  };
})();
)JS";

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::size_t plus = text.find('+');
    // Build metadata is cut off first because it may itself hold a dash: in "1.2.3+a-b" there is
    // no pre-release.
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        // The first dash splits, so "1.0.0-rc-1" gives "rc-1". Cutting this part off before the
        // dots are counted keeps the dot in "1.0.0-rc.1" out of the count.
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::size_t a = text.find('.');
    std::size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return std::nullopt;
    auto major = number_part(text.substr(0, a));
    auto minor = number_part(text.substr(a + 1, b - a - 1));
    auto patch = number_part(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

bool UpdaterSettings::configured() const {
    // The lambda takes unsigned char because std::isspace is undefined for negative values. A key
    // made of spaces and newlines counts as blank.
    return std::any_of(pubkey.begin(), pubkey.end(), [](unsigned char c) { return !std::isspace(c); });
}

std::optional<UpdaterSettings> UpdaterSettings::from_json(const nlohmann::ordered_json& j) {
    try {
        UpdaterSettings s;
        // endpoints and pubkey are required, since at() throws when they are missing. The other
        // two settings may be absent, but a wrong type throws for them too, and the catch turns
        // these errors into nullopt.
        s.endpoints = j.at("endpoints").get<std::vector<std::string>>();
        s.pubkey = j.at("pubkey").get<std::string>();
        s.require_signed_version = j.value("requireSignedVersion", false);
        if (j.contains("windows")) s.windows_install_mode = j.at("windows").value("installMode", "");
        return s;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool Permissions::allows(std::string_view command, std::string_view window) const {
    // Bisection finds the command's first row, then the loop walks its windows. This relies on the
    // rows being sorted by command; the static_assert proves it for kGrants, and any other table
    // must keep the order itself.
    auto it = std::lower_bound(grants.begin(), grants.end(), command,
                               [](const Grant& g, std::string_view c) { return g.command < c; });
    for (; it != grants.end() && it->command == command; ++it)
        if (it->window == window) return true;
    return false;
}

Permissions compiled_permissions() {
    // The spans point at constants with static storage, so the returned object can be copied and
    // kept for the whole run.
    return Permissions{kDefinitions, kGrants, kGrantedSets};
}

BridgeScripts make_bridge_scripts(std::string_view handler, std::string_view token) {
    std::string core = replace_all(std::string(kCoreBridge), "@HANDLER@", handler);
    // Both values land unescaped inside JavaScript string literals, so neither may hold a quote or
    // a backslash. The Base64 text from make_nonce has neither.
    core = replace_all(std::move(core), "@TOKEN@", token);
    return BridgeScripts{std::move(core), std::string(kDialogBridge), std::string(kUpdaterBridge)};
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::optional<UpdaterSettings> AppContext::updater_settings() const {
    if (!config.modules.contains("updater")) return std::nullopt;
    // A missing module and malformed settings both come back as nullopt, so a caller cannot tell
    // them apart.
    return UpdaterSettings::from_json(config.modules.at("updater"));
}

nlohmann::ordered_json updater_settings_json() {
    nlohmann::ordered_json updater;
    // These keys must match the ones UpdaterSettings::from_json reads. A misspelt optional key
    // raises no error there: requireSignedVersion, for one, would quietly fall back to false.
    updater["endpoints"] = nlohmann::ordered_json::array({MORVANE_UPDATE_ENDPOINT});
    updater["pubkey"] = MORVANE_UPDATER_PUBKEY;
    updater["requireSignedVersion"] = true;
    updater["windows"] = nlohmann::ordered_json{{"installMode", "passive"}};
    return updater;
}

EmbeddedAppConfig embedded_app_config() {
    EmbeddedAppConfig c;
    c.product_name = kProductName;
    c.version = kProductVersion;
    c.identifier = "com.brannoway.morvane";
    c.frontend_dist = "ui";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    WindowConfig main;
    // The label ties the window to its rows in kGrants; under another label allows() would grant
    // it nothing.
    main.label = kMainWindow;
    main.title = kProductName;
    main.url = "index.html";
    main.width = 1080;
    main.height = 680;
    main.min_width = 400;
    main.min_height = 480;
    main.center = true;
    main.theme = Theme::Dark;
    c.windows.push_back(std::move(main));
    c.csp = kContentSecurityPolicy;
    c.global_bridge = true;
    c.freeze_prototype = false;
    c.modules = nlohmann::ordered_json::object();
    c.modules["updater"] = updater_settings_json();
    return c;
}

Result<AppContext, std::string> build_app_context(EmbeddedFiles files) {
    EmbeddedAppConfig config = embedded_app_config();
    auto version = SemVer::parse(config.version);
    if (!version) return Err{std::string("versão do pacote inválida: ") + config.version};
    // The product name is copied here, before the return statement moves `config` away.
    PackageIdentity package{config.product_name, *version, "", "Troca rápida entre versões do TOTVS WebAgent",
                            "morvane"};
    // One token goes both into the core script and into bridge_token, so page and shell hold the
    // same value for this context.
    std::string token = make_nonce();
    BridgeScripts bridge = make_bridge_scripts(kBridgeHandler, token);
    return AppContext{
        std::move(config), std::move(package), compiled_permissions(), compiled_window_icon(), files,
        std::move(bridge), std::move(token)};
}

void context_creation_task(ContextJob& job) noexcept {
    // On failure job.context stays empty, and that is what the waiting thread tests. Exceptions
    // must not leave a thread's entry function; one not derived from std::exception meets the
    // noexcept and terminates the program.
    try {
        auto built = build_app_context(std::move(job.files));
        if (built)
            job.context.emplace(std::move(built).value());
        else
            job.error = std::move(built).error();
    } catch (const std::exception& e) {
        job.error = e.what();
    }
}

}  // namespace morvane
