/*
 * Runs the start-up library sync through the real app entry points, on scratch folders and a fake
 * host that records events. Each test first lays out agents on disk and a store, then calls
 * install_app_state and shutdown_app, and only then reads the events, the folders and the records.
 * The environment variables must be set before library_dir is asked for a path, because they
 * decide where the library lies.
 */
#include <gtest/gtest.h>

#include "app.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// At start the library is repaired (a "sem-versao-" folder that now shows its version is
// renamed) and, when the settings keep a library, installed copies are adopted; each half that
// changes something sends one "state-changed".
TEST(StartupSync, RepairsThenAdopts) {
    // The seeded record counts as one version in each case, and an adopted copy adds another. In
    // "both halves" the repair and the adoption of 1.1.5 send one event each, giving 2 events and
    // 2 versions.
    struct Case {
        const char* name;
        bool repairable;
        bool keep_library;
        bool installed;
        std::size_t events;
        std::size_t versions;
    };
    const Case cases[] = {
        {"repair only", true, true, false, 1, 1},
        {"both halves", true, true, true, 2, 2},
        {"keepLibrary off adopts nothing", true, false, true, 1, 1},
        {"nothing to do", false, true, false, 0, 1},
    };
    for (const auto& c : cases) {
        testing::ScratchDir dir;
        testing::EnvGuard env;
        env.set("MORVANE_HOME", (dir / "home").string());
        env.set("XDG_DATA_HOME", (dir / "xdg").string());
        env.set("HOME", (dir / "user").string());
        const fs::path library = library_dir();
        // Without a version the agent gives the repair nothing to name the folder after, so the
        // folder must stay.
        const fs::path exe =
            fixtures::make_agent(library / "sem-versao-0123abcd",
                                 c.repairable ? std::optional<std::string>("1.0.24") : std::nullopt);
        if (c.installed) fixtures::make_agent(dir / "xdg" / "web-agent", "1.1.5");
        Config config;
        config.settings.keepLibrary = c.keep_library;
        // The record starts managed, with the placeholder label and no detected version, so a
        // changed label can only come from the repair.
        config.versions.push_back(
            Version{"v1", "sem versão", exe, kThisOs, std::nullopt, 1, true, std::nullopt});
        // Saved before the store is opened, so that the sync starts from this record and the
        // case's keepLibrary.
        ASSERT_TRUE(save_config(dir / "home" / "config.json", config));
        auto store = open_store_at(dir / "home" / "config.json", std::make_unique<testing::FixedSystem>());
        ASSERT_TRUE(store);

        testing::FakeHost host;
        install_app_state(host, std::move(store.value()));
        shutdown_app(host);  // waits for the sync's one pass

        std::size_t changes = 0;
        for (const auto& [event, payload] : host.events()) {
            EXPECT_EQ(event, "state-changed") << c.name;
            EXPECT_TRUE(payload.is_null()) << c.name;
            ++changes;
        }
        EXPECT_EQ(changes, c.events) << c.name;
        EXPECT_EQ(fs::exists(library / "sem-versao-0123abcd"), !c.repairable) << c.name;
        EXPECT_EQ(fs::exists(library / "1.0.24" / "web-agent"), c.repairable) << c.name;
        auto guard = lock_store(*app_state(host));
        EXPECT_EQ(guard.value()->config.versions.size(), c.versions) << c.name;
        if (c.repairable) {
            EXPECT_EQ(guard.value()->config.versions[0].label, "1.0.24") << c.name;
        }
    }
}

// A store lock left unusable makes the sync skip both halves quietly.
TEST(StartupSync, StuckStoreSkipsEverything) {
    testing::ScratchDir dir;
    testing::EnvGuard env;
    env.set("MORVANE_HOME", (dir / "home").string());
    env.set("XDG_DATA_HOME", (dir / "xdg").string());
    // Gives the adoption half a copy to find, so silence means it was skipped.
    fixtures::make_agent(dir / "xdg" / "web-agent", "1.1.5");
    testing::FakeHost host;
    auto state = std::make_shared<AppState>(testing::memory_store());
    try {
        auto guard = lock_store(*state);
        // Unwinding destroys the guard while the exception is in flight, which leaves the lock
        // unusable.
        throw std::runtime_error("stuck");
    } catch (const std::runtime_error&) {
    }
    host.state().manage(state);
    install_app_state(host, testing::memory_store());  // keeps the stuck state managed first
    shutdown_app(host);
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(fs::exists(library_dir()));
}

}  // namespace
}  // namespace morvane
