#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "commands.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"

namespace morvane {
namespace {

using nlohmann::json;

// The dialog gets the given title or the default one, and its answer comes back as a path or
// null; a cancelled dialog is no error.
TEST(PickExecutable, TitleAndAnswer) {
    struct Case {
        json args;
        std::optional<std::filesystem::path> chosen;
        std::string title;
        std::string reply;
    };
    const Case cases[] = {
        {json::object(), "/opt/web-agent/web-agent", kPickTitle, R"("/opt/web-agent/web-agent")"},
        {{{"title", nullptr}}, std::nullopt, kPickTitle, "null"},
        {{{"title", "Escolha"}}, "/tmp/a b/ç.exe", "Escolha", R"("/tmp/a b/ç.exe")"},
        {{{"title", ""}}, std::nullopt, "", "null"},
    };
    for (const auto& c : cases) {
        testing::FakeHost host;
        install_app_state(host, testing::memory_store());
        host.m_pick_answer = c.chosen;
        auto call = host.invoke("pick_executable", c.args);
        ASSERT_TRUE(host.run_until_answered());
        EXPECT_TRUE(call->ok) << c.args.dump();
        EXPECT_EQ(call->json, c.reply);
        EXPECT_EQ(host.m_pick_titles, std::vector<std::string>{c.title});
    }
}

// A dialog that never answers does not keep the program from closing: the wait ends with null.

TEST(PickExecutable, ClosingEndsTheWait) {
    testing::FakeHost host;
    install_app_state(host, testing::memory_store());
    // Never pump: the dialog is never shown, as when the loop has already ended.
    std::optional<std::string> answer = std::string("unset");
    std::thread body([&] { answer = pick_executable(host, std::nullopt); });
    host.state().get<ClosingFlag>()->closing.store(true);
    body.join();
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace morvane
