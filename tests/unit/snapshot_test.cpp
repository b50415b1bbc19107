/*
 * Checks what snapshot() reports from a Store: agents are picked from the process table supplied
 * by the store's ops, while the document, path and warning come from the store's own fields. The
 * stores are built by hand around a simulated system, or by open_store_at on files in a temporary
 * directory. The last test needs no store and pins the JSON that the reply records turn into.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "launcher.hpp"
#include "sim_system.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The snapshot lists the agents of the table (by name or path) with the document, path and warning.
TEST(Snapshot, RunningAgentsAndStoreFields) {
    auto sim = std::make_unique<test::SimSystem>();
    sim->add_process(1, "systemd", std::nullopt);
    sim->add_process(40, "node", fs::path("/opt/web-agent/node"));
    sim->add_process(41, "Web_Agent.exe", std::nullopt);
    // Not an agent: the path is searched for "web-agent" or "webagent", and "web_agent" is
    // neither. Pid 41 counts because its name normalises to "web-agent".
    sim->add_process(42, "node", fs::path("/opt/web_agent/node"));
    Store store;
    store.path = "/data/Morvane/config.json";
    store.config.environments.push_back(Environment{.id = "e1", .name = "Produção"});
    store.warning = "aviso";
    // The store owns the system from here on and sim is null, so the processes have to be added
    // before this move.
    store.ops = std::move(sim);

    const StateSnapshot s = snapshot(store);
    EXPECT_THAT(s.running, ElementsAre(RunningAgent{40, "node", fs::path("/opt/web-agent/node")},
                                       RunningAgent{41, "Web_Agent.exe", std::nullopt}));
    EXPECT_EQ(s.config, store.config);
    EXPECT_EQ(s.dataPath, "/data/Morvane/config.json");
    EXPECT_EQ(s.warning, "aviso");
}

// An empty table gives no running agents; a clean load has no warning, a reset one keeps it.
TEST(Snapshot, EmptyTableAndLoadWarning) {
    const fs::path dir =
        fs::temp_directory_path() / ("morvane-snap-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    auto clean = open_store_at(dir / "config.json", std::make_unique<test::SimSystem>());
    ASSERT_TRUE(clean.ok());
    const auto first = snapshot(clean.value());
    EXPECT_THAT(first.running, IsEmpty());
    EXPECT_EQ(first.warning, std::nullopt);
    EXPECT_TRUE(first.dataPath.ends_with("config.json"));

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // store is opened.
    std::ofstream(dir / "broken.json") << "{ not json";
    auto reset = open_store_at(dir / "broken.json", std::make_unique<test::SimSystem>());
    ASSERT_TRUE(reset.ok());
    EXPECT_TRUE(reset->warning.has_value());
    // Taken twice because a snapshot must not use up the warning.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(snapshot(reset.value()).warning, reset->warning);
    fs::remove_all(dir);
}

// The page's records keep their key order; absent values are left out or null as the page expects.
TEST(Snapshot, JsonForms) {
    EXPECT_EQ(nlohmann::ordered_json(RunningAgent{7, "web-agent", fs::path("/a/web-agent")}).dump(),
              R"({"pid":7,"name":"web-agent","exe":"/a/web-agent"})");
    EXPECT_EQ(nlohmann::ordered_json(RunningAgent{7, "web-agent", std::nullopt}).dump(),
              R"({"pid":7,"name":"web-agent"})");

    ActivationReport r;
    r.environment = "Produção";
    r.version = "1.0.5";
    r.killed = {3, 9};
    r.warnings = {"w"};
    r.elapsedMs = 12;
    // The port was not set above, so 21021 is the record's default.
    EXPECT_EQ(
        nlohmann::ordered_json(r).dump(),
        R"({"environment":"Produção","version":"1.0.5","port":21021,"killed":[3,9],"alreadyRunning":false,)"
        R"("startedPid":null,"browserOpened":false,"browserRoute":null,"openedUrl":null,"warnings":["w"],)"
        R"("elapsedMs":12})");
    r.browserRoute = BrowserRoute::Tab;
    EXPECT_EQ(nlohmann::ordered_json(r)["browserRoute"], "tab");

    StateSnapshot s;
    s.dataPath = "/d/config.json";
    const auto j = nlohmann::ordered_json(s);
    EXPECT_EQ(j.begin().key(), "config");
    // An absent warning is written as null, unlike an absent exe, whose key is dropped.
    EXPECT_TRUE(j["warning"].is_null());
    EXPECT_EQ(j["running"].dump(), "[]");
}

}  // namespace
}  // namespace morvane
