#include "commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activation.hpp"
#include "app.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A real store in a scratch data directory; no installed WebAgent outside it is seen.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("MORVANE_HOME", (dir / "home").string());
        env.set("XDG_DATA_HOME", (dir / "xdg").string());
        env.set("HOME", (dir / "user").string());
        fs::create_directories(dir / "home");
        auto store = open_store_at(dir / "home" / "config.json", std::make_unique<testing::FixedSystem>());
        ASSERT_TRUE(store) << store.error().text();
        host = std::make_unique<testing::FakeHost>();
        install_app_state(*host, std::move(store.value()));
    }
    void TearDown() override { host.reset(); }

    // Calls through the dispatcher and waits for the one reply.
    std::shared_ptr<testing::CallRecord> call(const std::string& name, json args = json::object()) {
        auto record = host->invoke(name, std::move(args));
        EXPECT_TRUE(host->run_until_answered()) << name;
        EXPECT_EQ(record->replies, 1) << name;
        return record;
    }
    // The reply's stored document, after a successful call.
    json config_of(const std::shared_ptr<testing::CallRecord>& r) {
        EXPECT_TRUE(r->ok) << r->name << ": " << r->json;
        auto v = r->value();
        EXPECT_EQ(v["platform"], "linux");
        return v.contains("config") ? v["config"] : v["state"]["config"];
    }
    Config stored() {
        auto guard = lock_store(*app_state(*host));
        return guard.value()->config;
    }

    testing::ScratchDir dir;
    testing::EnvGuard env;
    std::unique_ptr<testing::FakeHost> host;
};

// Argument records of the wrong form are refused with the reader's complaint, array forms
// included, before any store work.
TEST_F(Commands, RefusedArguments) {
    struct Case {
        const char* name;
        const char* key;
        json value;
        std::string complaint;
    };
    const Case cases[] = {
        {"save_environment", "payload", json::array({nullptr, "A", "https://a"}),
         "invalid length 3, expected struct EnvironmentPayload with 6 elements"},
        {"save_environment", "payload", json::array({nullptr, "A", "https://a", nullptr, false, "", 1}),
         "invalid length 7, expected fewer elements in array"},
        {"save_environment",
         "payload",
         {{"name", "A"}, {"url", "https://a"}, {"favorite", nullptr}},
         "invalid type: null, expected a boolean"},
        {"save_environment", "payload", {{"name", "A"}}, "missing field `url`"},
        {"save_environment", "payload", 1, "invalid type: integer `1`, expected struct EnvironmentPayload"},
        {"save_version", "payload", json::array({nullptr, "1.0.0"}),
         "invalid length 2, expected struct VersionPayload with 4 elements"},
        {"save_version",
         "payload",
         {{"label", "a"}, {"executable", "/b"}, {"port", -1}},
         "invalid value: integer `-1`, expected u16"},
        {"save_version",
         "payload",
         {{"label", "a"}, {"executable", "/b"}, {"port", 1.5}},
         "invalid type: floating point `1.5`, expected u16"},
        {"import_webagent", "payload", json::array(),
         "invalid length 0, expected struct ImportPayload with 3 elements"},
        {"import_webagent", "payload", "x", "invalid type: string \"x\", expected struct ImportPayload"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, {{c.key, c.value}});
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->value(), json(invalid_arg_text(c.name, c.key, c.complaint))) << c.value.dump();
    }
    EXPECT_TRUE(stored().environments.empty());
    EXPECT_TRUE(stored().versions.empty());
}

// Environments: defaults for left-out keys, the name trimmed but the id made from it as
// received, createdAt and lastUsedAt kept on a later save, errors as CommandError.
TEST_F(Commands, Environments) {
    auto created =
        call("save_environment", {{"payload", {{"name", "  Produção "}, {"url", "https://erp/webapp"}}}});
    json env0 = config_of(created)["environments"][0];
    EXPECT_EQ(env0["name"], "Produção");
    EXPECT_EQ(env0["favorite"], false);
    EXPECT_EQ(env0["notes"], "");
    const uint64_t created_at = env0["createdAt"];
    const std::string id = env0["id"];
    EXPECT_EQ(id, new_id("  Produção ", created_at));

    {
        auto guard = lock_store(*app_state(*host));
        ASSERT_TRUE(mark_environment_used(*guard.value(), id));
    }
    const auto last_used = stored().environments[0].lastUsedAt;
    ASSERT_TRUE(last_used);

    // Array form, same id: the stored times stay whatever else changes.
    auto again =
        call("save_environment", {{"payload", json::array({id, "Prod", "https://erp2/", nullptr, true})}});
    json env1 = config_of(again)["environments"][0];
    EXPECT_EQ(env1["name"], "Prod");
    EXPECT_EQ(env1["favorite"], true);
    EXPECT_EQ(env1["createdAt"], created_at);
    EXPECT_EQ(env1["lastUsedAt"], *last_used);

    struct Case {
        const char* name;
        json args;
        std::optional<std::string> error;  // the message, or success
    };
    const Case cases[] = {
        {"save_environment",
         {{"payload", {{"name", "X"}, {"url", "ftp://x"}}}},
         check_url("ftp://x").error().text()},
        {"save_environment",
         {{"payload", {{"name", " "}, {"url", "https://x"}}}},
         ValidationError{ValidationError::Kind::EmptyName, ""}.text()},
        {"save_environment",
         {{"payload", {{"name", "Y"}, {"url", "https://y"}, {"versionId", "nope"}}}},
         ValidationError{ValidationError::Kind::NoSuchVersion, "nope"}.text()},
        {"toggle_favorite", {{"id", "unknown"}}, "ambiente não encontrado"},
        {"delete_environment", {{"id", "unknown"}}, std::nullopt},
        {"toggle_favorite", {{"id", id}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        EXPECT_EQ(r->ok, !c.error) << c.args.dump() << " " << r->json;
        if (c.error) {
            EXPECT_EQ(r->json, write_compact(CommandError{*c.error, {}, {}}));
        }
    }
    EXPECT_EQ(stored().environments.size(), 1u);
    EXPECT_FALSE(stored().environments[0].favorite);

    auto removed = call("delete_environment", {{"id", id}});
    EXPECT_TRUE(config_of(removed)["environments"].empty());
}

// Versions: label trimmed with the id from the untrimmed label, detected kept without a probe
// while the executable stays, probed again when it changes, managed inside the library.
TEST_F(Commands, Versions) {
    const fs::path exe = fixtures::make_agent(dir / "agents" / "a", "1.0.24");
    auto first = call("save_version",
                      {{"payload", {{"label", " 1.0.24 "}, {"executable", " " + exe.string() + " "}}}});
    json v0 = config_of(first)["versions"][0];
    EXPECT_EQ(v0["label"], "1.0.24");
    EXPECT_EQ(v0["id"], new_id(" 1.0.24 ", v0["createdAt"]));
    EXPECT_EQ(v0["executable"], exe.string());
    EXPECT_EQ(v0["detected"], "1.0.24");
    EXPECT_EQ(v0["os"], "linux");
    EXPECT_EQ(v0["managed"], false);
    const std::string id = v0["id"];

    // The file now says another version, but the same executable is not probed again.
    fixtures::write_file(exe.parent_path() / "package.json", fixtures::package_json("1.1.9"));
    auto kept = call("save_version", {{"payload", json::array({id, "renomeada", exe.string(), 21022})}});
    json v1 = config_of(kept)["versions"][0];
    EXPECT_EQ(v1["detected"], "1.0.24");
    EXPECT_EQ(v1["port"], 21022);
    EXPECT_EQ(v1["createdAt"], v0["createdAt"]);

    const fs::path bare = fixtures::make_agent(dir / "agents" / "b", std::nullopt);
    auto changed =
        call("save_version", {{"payload", {{"id", id}, {"label", "x"}, {"executable", bare.string()}}}});
    EXPECT_TRUE(config_of(changed)["versions"][0]["detected"].is_null());

    const fs::path inside = fixtures::make_agent(library_dir() / "1.1.0", "1.1.0");
    auto managed = call("save_version", {{"payload", {{"label", "lib"}, {"executable", inside.string()}}}});
    json v2 = config_of(managed)["versions"][1];
    EXPECT_EQ(v2["managed"], true);
    EXPECT_EQ(v2["detected"], "1.1.0");

    auto empty = call("save_version", {{"payload", {{"label", "e"}, {"executable", "  "}}}});
    EXPECT_EQ(empty->json, write_compact(CommandError{
                               ValidationError{ValidationError::Kind::EmptyExecutable, ""}.text(), {}, {}}));

    // Removing a version clears it from the environments that used it; an unknown id is no error.
    ASSERT_TRUE(
        call("save_environment", {{"payload", {{"name", "E"}, {"url", "https://e"}, {"versionId", id}}}})
            ->ok);
    auto removed = call("delete_version", {{"id", id}});
    json c = config_of(removed);
    EXPECT_EQ(c["versions"].size(), 1u);
    EXPECT_TRUE(c["environments"][0]["versionId"].is_null());
    EXPECT_TRUE(call("delete_version", {{"id", "unknown"}})->ok);
}

// The whole settings record is replaced; absent keys take their defaults.
TEST_F(Commands, Settings) {
    // As the page's text arrives: a plain number is read as unsigned.
    auto r = call("save_settings", json::parse(R"({"settings":{"openBrowser":false,"killTimeoutMs":10}})"));
    json s = config_of(r)["settings"];
    EXPECT_EQ(s["openBrowser"], false);
    EXPECT_EQ(s["killTimeoutMs"], 10);
    EXPECT_EQ(s["startTimeoutMs"], 15000);
    Settings expected;
    expected.openBrowser = false;
    expected.killTimeoutMs = 10;
    EXPECT_EQ(stored().settings, expected);
    config_of(call("save_settings", {{"settings", json::object()}}));
    EXPECT_EQ(stored().settings, Settings{});
}

// Importing the same copy twice reuses the first import; a missing path is the library error.
TEST_F(Commands, ImportAndProbe) {
    const fs::path folder = dir / "agents" / "1.0.30";
    fixtures::make_agent(folder, "1.0.30");
    auto first =
        call("import_webagent", {{"payload", {{"path", " " + folder.string() + " "}, {"label", "meu"}}}});
    ASSERT_TRUE(first->ok) << first->json;
    auto r1 = first->value();
    EXPECT_EQ(r1["reused"], false);
    EXPECT_EQ(r1["version"]["detected"], "1.0.30");
    EXPECT_EQ(r1["version"]["managed"], true);
    EXPECT_EQ(r1["state"]["config"]["versions"].size(), 1u);

    auto second = call("import_webagent", {{"payload", json::array({folder.string()})}});
    auto r2 = second->value();
    EXPECT_EQ(r2["reused"], true) << second->json;
    EXPECT_EQ(r2["version"]["id"], r1["version"]["id"]);
    EXPECT_EQ(r2["state"]["config"]["versions"].size(), 1u);

    auto missing = call("import_webagent", {{"payload", {{"path", (dir / "nada").string()}}}});
    EXPECT_EQ(missing->json,
              write_compact(CommandError::from(LibraryError::not_found((dir / "nada").string()))));

    struct Case {
        fs::path path;
        const char* reply;
    };
    const Case probes[] = {
        {fixtures::make_agent(dir / "p" / "a", "1.0.7"), R"("1.0.7")"},
        {fixtures::make_agent(dir / "p" / "web-agent-1.1.3", std::nullopt), R"("1.1.3")"},
        {fixtures::make_agent(dir / "p" / "c", std::nullopt), "null"},
        {dir / "p" / "does-not-exist", "null"},
    };
    for (const auto& p : probes) {
        auto r = call("probe_version", {{"path", "  " + p.path.string()}});
        EXPECT_TRUE(r->ok);
        EXPECT_EQ(r->json, p.reply) << p.path;
    }
}

// scan_installed adopts an installed copy even with keepLibrary off; a second adoption finds
// nothing to change.
TEST_F(Commands, ScanInstalled) {
    fixtures::make_agent(dir / "xdg" / "web-agent", "1.1.2");
    ASSERT_TRUE(call("save_settings", {{"settings", {{"keepLibrary", false}}}})->ok);
    auto r = call("scan_installed");
    json versions = config_of(r)["versions"];
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["detected"], "1.1.2");
    EXPECT_EQ(versions[0]["managed"], true);
    EXPECT_EQ(adopt_installed_webagents(*app_state(*host)), 0u);
    EXPECT_EQ(stored().versions.size(), 1u);
}

// An unknown environment is refused before any WebApp request; a switch left unusable by a
// failed activation refuses every later one as busy.
TEST_F(Commands, ActivateRefusals) {
    EXPECT_EQ(call("activate", {{"id", "nope"}})->json, R"({"message":"ambiente não encontrado"})");
    try {
        auto held = try_lock_switch(*app_state(*host));
        throw std::runtime_error("activation failed");
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("activate", {{"id", "nope"}})->json,
                  R"({"message":"já existe uma troca em andamento; aguarde ela terminar"})");
}

}  // namespace
}  // namespace morvane
