/*
 * Compares the values compiled into the program with literals, then follows them into the objects
 * built from them. The configuration is read directly first, then through the updater settings and
 * the application context, so a value such as the version has to agree in each place. The
 * permission tests work from the compiled grants instead, checking them against their own set
 * definitions and then against a fixed table. Each test builds its own objects, so they share no
 * state and can run in any order.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace morvane;

// The compiled configuration holds the product, the one window and the policy of this build.
TEST(AppConfig, CompiledValues) {
    const EmbeddedAppConfig c = embedded_app_config();
    EXPECT_EQ(c.product_name, "Morvane");
    // The context test expects the same version as a SemVer and as text, so a version change has
    // to touch both tests.
    EXPECT_EQ(c.version, "0.4.6");
    EXPECT_TRUE(c.identifier.ends_with(".morvane"));
    EXPECT_EQ(c.frontend_dist, "ui");
    EXPECT_EQ(c.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    // The policy is compared by its length in bytes, so an edit that changes its size needs a new
    // number here.
    EXPECT_EQ(c.csp.size(), 74u);
    EXPECT_TRUE(c.global_bridge);
    EXPECT_FALSE(c.freeze_prototype);
    // This has to be an ASSERT: with no window the test must stop before the first element is
    // read.
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Morvane");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1080, 680, 400, 480));
    EXPECT_TRUE(w.center);
    EXPECT_EQ(w.theme, Theme::Dark);
}

// The updater entry has its four keys in order, with HTTPS endpoints ending in the manifest path.
TEST(AppConfig, UpdaterSettings) {
    const auto j = embedded_app_config().modules.at("updater");
    // The names are gathered in iteration order and compared as a list, so an added, missing or
    // moved key fails the test.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
    auto s = UpdaterSettings::from_json(j);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->endpoints.size(), 1u);
    EXPECT_TRUE(s->endpoints[0].starts_with("https://"));
    EXPECT_TRUE(s->endpoints[0].ends_with("/morvane/latest.json"));
    EXPECT_TRUE(s->require_signed_version);
    EXPECT_EQ(s->windows_install_mode, "passive");
    // Just the key changes between the two checks, so it alone turns configured() from false to
    // true. A key made of spaces and line breaks counts as none.
    UpdaterSettings blank;
    blank.pubkey = "  \n";
    EXPECT_FALSE(blank.configured());
    blank.pubkey = "dW50cnVzdGVk";
    EXPECT_TRUE(blank.configured());
    EXPECT_FALSE(UpdaterSettings::from_json(nlohmann::ordered_json{{"pubkey", 1}}));
}

// The context carries the package identity, the page files, the icon and a bridge bound to its token.
TEST(AppConfig, ContextFromThread) {
    auto ctx = create_context_on_thread(EmbeddedFiles::compiled());
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->package.name, "Morvane");
    EXPECT_EQ(ctx->package.version, (SemVer{0, 4, 6, "", ""}));
    EXPECT_EQ(ctx->package.version.text(), "0.4.6");
    EXPECT_EQ(ctx->package.authors, "");
    EXPECT_EQ(ctx->package.package_name, "morvane");
    EXPECT_EQ(ctx->package.description, "Troca rápida entre versões do TOTVS WebAgent");
    // The size is in bytes: the text has 44 characters, and á and õ take two bytes each in UTF-8,
    // which gives 46. A source file read in another encoding would show up here.
    EXPECT_EQ(ctx->package.description.size(), 46u);
    EXPECT_NE(ctx->window("main"), nullptr);
    EXPECT_EQ(ctx->window("other"), nullptr);
    EXPECT_TRUE(ctx->files.find("/index.html"));
    EXPECT_FALSE(ctx->window_icon_png.empty());
    // The length is checked first because an empty token would make the search below look for a
    // bare pair of quotes, which a script can easily contain.
    ASSERT_GE(ctx->bridge_token.size(), 16u);
    EXPECT_NE(ctx->bridge.core.find("\"" + ctx->bridge_token + "\""), std::string::npos);
    EXPECT_EQ(ctx->bridge.core.find('@'), std::string::npos);
    EXPECT_NE(ctx->bridge.core.find("messageHandlers[\"morvane\"]"), std::string::npos);
    auto updater = ctx->updater_settings();
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->windows_install_mode, "passive");
}

// Semantic versions are read strictly.
TEST(AppConfig, SemVerParsing) {
    // The part after '-' runs up to the '+', and the rest is the build text, so the two are kept
    // apart as "beta.1" and "exp.7".
    EXPECT_EQ(SemVer::parse("1.2.3-beta.1+exp.7"), (SemVer{1, 2, 3, "beta.1", "exp.7"}));
    EXPECT_EQ(SemVer::parse("10.20.30")->text(), "10.20.30");
    // Leading zeros are refused in the three numbers and also in a numeric pre-release part, as in
    // "1.2.3-01". Empty parts, a "v" prefix and a trailing space are refused too; nothing is
    // trimmed first.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                            "v1.2.3", "1..3", "1.2.3-a..b", "1.2.3 "})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

// The grants are exactly the commands of the granted sets, for `main` only; all else is refused.
TEST(Permissions, GrantedSetsResolveToMainOnly) {
    const Permissions p = compiled_permissions();
    std::set<std::string_view> expected;
    for (auto set : p.granted_sets) {
        // Without this flag a granted set that has no definition would add no commands and go
        // unnoticed; the flag makes it fail by name.
        bool defined = false;
        for (const auto& d : p.definitions)
            if (d.identifier == set) {
                defined = true;
                expected.insert(d.commands.begin(), d.commands.end());
            }
        EXPECT_TRUE(defined) << set;
    }
    // Both sides are sets, so a command that reaches the grants through two sets counts once, and
    // a missing or an extra grant makes them differ.
    std::set<std::string_view> granted;
    for (const auto& g : p.grants) {
        EXPECT_EQ(g.window, "main");
        granted.insert(g.command);
    }
    EXPECT_EQ(granted, expected);
    for (auto c : expected) {
        EXPECT_TRUE(p.allows(c, "main")) << c;
        EXPECT_FALSE(p.allows(c, "other")) << c;
        EXPECT_FALSE(p.allows(c, "Main")) << c;
    }
}

// The event subscription is allowed; closing the window, the updater's own check and unknown names are not.
TEST(Permissions, CheckTable) {
    const Permissions p = compiled_permissions();
    // Commands are matched in full: the trailing space in "plugin:event|listen " is enough to
    // refuse it. An empty window name gets nothing, not even a command granted to main.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {builtin::kEventListen, "main", true},
        {builtin::kEventUnlisten, "main", true},
        {builtin::kDialogOpen, "main", true},
        {builtin::kAppVersion, "main", true},
        {builtin::kWindowClose, "main", false},
        {builtin::kUpdaterCheck, "main", false},
        {"plugin:event|listen ", "main", false},
        {"plugin:event|emit", "main", false},
        {"get_state", "main", false},
        {builtin::kEventListen, "", false},
    };
    for (const auto& [cmd, window, allowed] : cases)
        EXPECT_EQ(p.allows(cmd, window), allowed) << cmd << " " << window;
}
