#include <gtest/gtest.h>

#include "app.hpp"
#include "commands.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"

namespace morvane {
namespace {

// get_state answers the snapshot and the platform, compact, keys in order, the warning as
// null when absent and only recognised WebAgents under running.
TEST(GetState, ReplyShape) {
    Store store = testing::memory_store({
        {42, "web-agent", std::filesystem::path("/opt/agente/web-agent"), 1},
        {43, "bash", std::filesystem::path("/usr/bin/bash"), 1},
        {44, "WebAgent.exe", std::nullopt, 1},
    });
    Version v;
    v.id = "ab";
    v.label = "versão 1";
    v.executable = "/opt/agente/web-agent";
    store.config.versions.push_back(v);
    const std::string config = write_compact(store.config);

    testing::FakeHost host;
    install_app_state(host, std::move(store));
    auto call = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    ASSERT_TRUE(call->ok) << call->json;
    EXPECT_EQ(call->json,
              R"({"config":)" + config +
                  R"(,"running":[{"pid":42,"name":"web-agent","exe":"/opt/agente/web-agent"},)"
                  R"({"pid":44,"name":"WebAgent.exe"}],"dataPath":"/nonexistent/morvane-test/config.json",)"
                  R"("warning":null,"platform":"linux"})");
}

// The load warning travels as a string.
TEST(GetState, WarningAsString) {
    Store store = testing::memory_store();
    store.warning = "o arquivo foi copiado para config.corrupt-1.json";
    auto reply = write_compact(state_reply(store));
    EXPECT_NE(
        reply.find(R"("warning":"o arquivo foi copiado para config.corrupt-1.json","platform":"linux"})"),
        std::string::npos)
        << reply;
}

}  // namespace
}  // namespace morvane
