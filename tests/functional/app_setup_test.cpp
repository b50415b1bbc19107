#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "fake_host.hpp"
#include "scratch_dir.hpp"

namespace morvane {
namespace {

using testing::FakeHost;
using testing::ScratchDir;

// Points the data directory at a scratch folder for one test.
class AppSetup : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("MORVANE_HOME", home.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("MORVANE_HOME"); }
    ScratchDir home;
};

// Over a real store in a fresh data directory, get_state answers the stored document, the
// real process list, the config path, no warning and this build's platform, keys in order.
TEST_F(AppSetup, GetStateOverRealStore) {
    FakeHost host;
    auto setup = setup_app(host);
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_TRUE(host.state().get<AppState>());
    ASSERT_TRUE(host.state().get<PendingUpdate>());
    EXPECT_TRUE(host.state().get<PendingUpdate>()->empty());

    auto call = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    ASSERT_TRUE(call->ok) << call->json;
    auto reply = nlohmann::ordered_json::parse(call->json);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "running", "dataPath", "warning", "platform"}));
    EXPECT_EQ(reply.dump(), call->json) << "compact";
    EXPECT_EQ(reply["dataPath"], (home.path() / "config.json").string());
    EXPECT_TRUE(reply["warning"].is_null());
    EXPECT_EQ(reply["platform"], "linux");
    EXPECT_EQ(reply["config"]["schema"], 1);
    EXPECT_TRUE(reply["running"].is_array());
}

// A config.json that does not parse still lets the program start, and get_state carries the
// load warning.
TEST_F(AppSetup, UnparsableConfigGivesWarning) {
    testing::write_file(home / "config.json", "{not json");
    FakeHost host;
    ASSERT_TRUE(setup_app(host));
    auto call = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    auto reply = nlohmann::json::parse(call->json);
    ASSERT_TRUE(reply["warning"].is_string()) << call->json;
    EXPECT_NE(reply["warning"].get<std::string>().find("corrupt-"), std::string::npos);
}

// A config.json that cannot be read fails the setup with the store error's text and manages
// nothing.
TEST_F(AppSetup, UnreadableConfigFailsSetup) {
    std::filesystem::create_directories(home / "config.json");  // a folder reads as an I/O error
    FakeHost host;
    auto setup = setup_app(host);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().rfind("falha de I/O em " + (home / "config.json").string(), 0), 0u)
        << setup.error();
    EXPECT_FALSE(host.state().get<AppState>());
    auto call = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_FALSE(call->ok);
}

}  // namespace
}  // namespace morvane
