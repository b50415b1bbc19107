// The update channel and preferences: endpoints, the configured test and the three
// synchronous update commands, through the dispatcher.
#include <gtest/gtest.h>

#include "app.hpp"
#include "commands.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"
#include "scratch_dir.hpp"
#include "update.hpp"

namespace morvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=";

class UpdateConfig : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("MORVANE_UPDATE_URL", std::nullopt);
        auto store = open_store_at(dir / "config.json", std::make_unique<testing::FixedSystem>());
        ASSERT_TRUE(store);
        install_app_state(host, std::move(store.value()));
        configure(ordered_json{{"endpoints", {"https://u.example/morvane/latest.json"}}, {"pubkey", kKey}});
    }
    // Managed state is handed over once; later cases change the registered settings.
    void configure(const ordered_json& updater) {
        if (auto r = host.state().get<UpdaterRegistration>())
            r->settings = updater;
        else
            register_updater(host, updater, *SemVer::parse("0.4.6"));
    }

    std::vector<std::string> endpoints(const char* channel) {
        auto list = update_endpoints(host, channel);
        std::vector<std::string> out;
        if (!list) return {"error: " + list.error()};
        for (const auto& u : list.value()) out.push_back(u.href());
        return out;
    }
    std::shared_ptr<testing::CallRecord> call(const std::string& name, json args = json::object()) {
        auto c = host.invoke(name, std::move(args));
        EXPECT_TRUE(host.run_until_answered());
        return c;
    }
    std::string file() { return testing::read_file(dir / "config.json"); }

    testing::ScratchDir dir;
    testing::EnvGuard env;
    testing::FakeHost host;
};

TEST_F(UpdateConfig, EndpointsByChannel) {
    struct Case {
        const char* name;
        ordered_json endpoints;
        std::optional<std::string> env_url;
        std::vector<std::string> stable;
        std::vector<std::string> beta;
    };
    const std::string invalid = "error: endereço de atualização inválido: ";
    const Case cases[] = {
        {"compiled",
         {"https://u.example/morvane/latest.json"},
         std::nullopt,
         {"https://u.example/morvane/latest.json"},
         {"https://u.example/morvane/latest-beta.json"}},
        {"environment, trimmed, in place of the list",
         {"https://u.example/latest.json"},
         "  https://env.example/morvane/latest.json \n",
         {"https://env.example/morvane/latest.json"},
         {"https://env.example/morvane/latest-beta.json"}},
        {"blank environment is unset",
         {"https://u.example/latest.json"},
         " \t ",
         {"https://u.example/latest.json"},
         {"https://u.example/latest-beta.json"}},
        {"every occurrence rewritten",
         {"https://u.example/latest.json/latest.json"},
         std::nullopt,
         {"https://u.example/latest.json/latest.json"},
         {"https://u.example/latest-beta.json/latest-beta.json"}},
        {"no file name to rewrite",
         {"https://u.example/feed"},
         std::nullopt,
         {"https://u.example/feed"},
         {"https://u.example/feed"}},
        {"items that are not strings skipped",
         {5, "https://u.example/latest.json"},
         std::nullopt,
         {"https://u.example/latest.json"},
         {"https://u.example/latest-beta.json"}},
        {"first bad item ends it",
         {"https://u.example/latest.json", "/relative"},
         std::nullopt,
         {invalid + "relative URL without a base"},
         {invalid + "relative URL without a base"}},
        {"not an array", "https://u.example/latest.json", std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("MORVANE_UPDATE_URL", c.env_url);
        configure(ordered_json{{"endpoints", c.endpoints}, {"pubkey", kKey}});
        EXPECT_EQ(endpoints("stable"), c.stable);
        EXPECT_EQ(endpoints("Beta"), c.stable);
        EXPECT_EQ(endpoints("beta"), c.beta);
    }
}

TEST_F(UpdateConfig, Configured) {
    struct Case {
        const char* name;
        ordered_json updater;
        std::optional<std::string> env_url;
        bool configured;
    };
    const Case cases[] = {
        {"key and endpoint", {{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", kKey}}, {}, true},
        {"no updater entry", nullptr, {}, false},
        {"key of spaces",
         {{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", " \n\u3000"}},
         {},
         false},
        {"key not a string", {{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", 5}}, {}, false},
        {"no endpoint", {{"endpoints", ordered_json::array()}, {"pubkey", kKey}}, {}, false},
        {"endpoint from the environment",
         {{"endpoints", ordered_json::array()}, {"pubkey", kKey}},
         "https://env.example/latest.json",
         true},
        {"http counts", {{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", kKey}}, {}, true},
        {"second endpoint does not parse",
         {{"endpoints", {"https://u.example/latest.json", "https://[::1/"}}, {"pubkey", kKey}},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("MORVANE_UPDATE_URL", c.env_url);
        configure(c.updater);
        EXPECT_EQ(updater_configured(host), c.configured);
        EXPECT_EQ(call("update_status")->value()["configured"], c.configured);
    }
    configure(ordered_json{{"endpoints", {"https://u.example/latest.json"}}, {"pubkey", " "}});
    auto check = call("update_check", {{"manual", true}});
    EXPECT_EQ(check->value(),
              "esta build não tem atualização automática configurada (endereço ou chave pública ausente)");
}

TEST_F(UpdateConfig, PreferenceCommands) {
    EXPECT_EQ(call("update_status")->json,
              R"({"current":"0.4.6","configured":true,"autoCheck":true,"channel":"stable","skipped":null})");

    EXPECT_EQ(call("update_skip", {{"version", "0.5.0"}})->json, "null");
    EXPECT_EQ(call("update_set_prefs", {{"autoCheck", false}, {"channel", "beta"}})->json, "null");
    auto stored = load_config(dir / "config.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->config.settings.updates, (UpdatePrefs{false, "beta", "0.5.0"}));
    EXPECT_EQ(
        call("update_status")->json,
        R"({"current":"0.4.6","configured":true,"autoCheck":false,"channel":"beta","skipped":"0.5.0"})");

    // Refused calls store nothing.
    const std::string before = file();
    struct Refusal {
        const char* name;
        json args;
        bool ok;
        std::string text;
    };
    const Refusal refusals[] = {
        {"update_set_prefs", {{"autoCheck", true}, {"channel", "BETA"}}, false, "canal desconhecido: BETA"},
        {"update_set_prefs",
         {{"autoCheck", "yes"}, {"channel", 1}},
         false,
         invalid_arg_text("update_set_prefs", "autoCheck",
                          "invalid type: string \"yes\", expected a boolean")},
        {"update_skip",
         {{"version", nullptr}},
         false,
         invalid_arg_text("update_skip", "version", "invalid type: null, expected a string")},
        {"update_install", json::object(), false, "nenhuma atualização pendente"},
    };
    for (const auto& r : refusals) {
        auto c = call(r.name, r.args);
        EXPECT_FALSE(c->ok) << r.name;
        EXPECT_EQ(c->value(), r.text) << r.name;
    }
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(host.events().empty());

    // A channel written by hand is reported as stored.
    {
        auto guard = lock_store(*app_state(host));
        ASSERT_TRUE(guard);
        guard.value()->config.settings.updates.channel = "Beta";
    }
    EXPECT_EQ(call("update_status")->value()["channel"], "Beta");

    ASSERT_TRUE(clear_skipped_version(host));
    EXPECT_EQ(load_config(dir / "config.json")->config.settings.updates,
              (UpdatePrefs{false, "Beta", std::nullopt}));
}

// Without AppState, or with its lock marked, reads give the defaults and writes say why.
TEST(UpdatePrefsState, MissingOrPoisoned) {
    testing::FakeHost bare;
    EXPECT_EQ(read_update_prefs(bare), UpdatePrefs{});
    EXPECT_EQ(update_skip(bare, "1.0.0").error(), "estado do app indisponível");

    testing::FakeHost host;
    auto store = testing::memory_store();
    store.config.settings.updates = UpdatePrefs{false, "beta", "0.9.0"};
    install_app_state(host, std::move(store));
    EXPECT_EQ(read_update_prefs(host).channel, "beta");
    try {
        auto guard = app_state(host)->store_mutex.lock();
        throw std::runtime_error("failing inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_update_prefs(host), UpdatePrefs{});
    EXPECT_EQ(update_skip(host, "1.0.0").error(), "estado interno travado");
    EXPECT_EQ(update_set_prefs(host, true, "stable").error(), "estado interno travado");
    EXPECT_EQ(clear_skipped_version(host).error(), "estado interno travado");
    EXPECT_EQ(update_set_prefs(host, true, "nightly").error(), "canal desconhecido: nightly");
}

}  // namespace
}  // namespace morvane
