#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "app.hpp"
#include "commands.hpp"
#include "fake_host.hpp"
#include "fixed_system.hpp"

namespace morvane {
namespace {

using nlohmann::json;
using testing::FakeHost;

json plain(const std::string& text) {
    return json(text);
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { install_app_state(host, testing::memory_store()); }
    AppState& state() { return *host.state().get<AppState>(); }
    FakeHost host;
};

// Names are matched byte for byte among those of their length; near misses are not taken and
// never answered.
TEST(CommandNames, MatchExactlyByLength) {
    struct Case {
        const char* name;
        bool command;
    };
    const Case cases[] = {
        {"get_state", true},
        {"activate", true},
        {"delete_environment", true},
        {"update_set_prefs", true},
        {"pick_executable", true},
        {"update_install", true},
        {"get_state ", false},
        {" get_state", false},
        {"Get_state", false},
        {"GET_STATE", false},
        {"get_statex", false},
        {"save_environmen_", false},
        {"abcdefghijklmnopq", false},
        {"update_set_prefs_", false},
        {"activat", false},
        {"", false},
        {"delete_environments", false},
        {"delete_environment_and_more", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_command(c.name) != nullptr, c.command) << '"' << c.name << '"';
        FakeHost host;
        auto call = host.invoke(c.name);
        EXPECT_EQ(call->taken, c.command) << c.name;
        host.run_until_answered();
        EXPECT_EQ(call->replies, c.command ? 1 : 0) << c.name;
    }
    EXPECT_EQ(command_table().size(), 17u);
    for (const auto& spec : command_table()) EXPECT_EQ(find_command(spec.name), &spec);
    for (std::size_t length : {10u, 17u})
        for (const auto& spec : command_table()) EXPECT_NE(spec.name.size(), length) << spec.name;
}

// Every one of the 17 commands is answered exactly once, on the event-loop thread.
TEST_F(Dispatch, EveryCommandAnsweredOnce) {
    const std::pair<const char*, json> calls[] = {
        {"get_state", json::object()},
        {"save_environment", {{"payload", {{"name", "A"}, {"url", "https://a"}}}}},
        {"delete_environment", {{"id", "x"}}},
        {"toggle_favorite", {{"id", "x"}}},
        {"save_version", {{"payload", {{"label", "1"}, {"executable", "/a"}}}}},
        {"delete_version", {{"id", "x"}}},
        {"save_settings", {{"settings", json::object()}}},
        {"activate", {{"id", "x"}}},
        {"pick_executable", json::object()},
        {"import_webagent", {{"payload", {{"path", "/a"}}}}},
        {"scan_installed", json::object()},
        {"probe_version", {{"path", "/a"}}},
        {"update_status", json::object()},
        {"update_skip", {{"version", "1.0.0"}}},
        {"update_set_prefs", {{"autoCheck", true}, {"channel", "beta"}}},
        {"update_check", {{"manual", true}}},
        {"update_install", json::object()},
    };
    for (const auto& [name, args] : calls) EXPECT_TRUE(host.invoke(name, args)->taken) << name;
    ASSERT_TRUE(host.run_until_answered());
    shutdown_app(host);
    host.run_pending();
    for (const auto& call : host.calls()) {
        EXPECT_EQ(call->replies, 1) << call->name;
        EXPECT_EQ(call->reply_thread, host.loop_thread()) << call->name;
    }
}

// Argument errors are the shell's plain texts naming command and key, with the reader's
// complaint for a value of the wrong form.
TEST_F(Dispatch, ArgumentErrors) {
    struct Case {
        const char* name;
        json args;
        std::string text;
    };
    const Case cases[] = {
        {"save_version", json::object(), missing_key_text("save_version", "payload")},
        {"save_version",
         {{"payload", "x"}},
         invalid_arg_text("save_version", "payload",
                          "invalid type: string \"x\", expected struct VersionPayload")},
        {"delete_environment",
         {{"id", 5}},
         invalid_arg_text("delete_environment", "id", "invalid type: integer `5`, expected a string")},
        {"toggle_favorite",
         {{"id", nullptr}},
         invalid_arg_text("toggle_favorite", "id", "invalid type: null, expected a string")},
        {"import_webagent",
         {{"payload", {{"label", "x"}}}},
         invalid_arg_text("import_webagent", "payload", "missing field `path`")},
        {"activate", json::object(), missing_key_text("activate", "id")},
        {"probe_version",
         {{"path", json::array()}},
         invalid_arg_text("probe_version", "path", "invalid type: sequence, expected a string")},
        {"pick_executable",
         {{"title", 3}},
         invalid_arg_text("pick_executable", "title", "invalid type: integer `3`, expected a string")},
        {"update_set_prefs",
         {{"autoCheck", "yes"}, {"channel", "beta"}},
         invalid_arg_text("update_set_prefs", "autoCheck",
                          "invalid type: string \"yes\", expected a boolean")},
        {"update_set_prefs", {{"autoCheck", true}}, missing_key_text("update_set_prefs", "channel")},
        {"update_check", json::object(), missing_key_text("update_check", "manual")},
    };
    for (const auto& c : cases) {
        auto call = host.invoke(c.name, c.args);
        ASSERT_TRUE(host.run_until_answered());
        EXPECT_FALSE(call->ok) << c.name;
        EXPECT_EQ(call->value(), plain(c.text)) << c.name << " " << c.args.dump();
    }
    // The settings record is read by the store's reader; its complaint follows the prefix.
    auto settings = host.invoke("save_settings", {{"settings", "x"}});
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_EQ(
        settings->value().get<std::string>().rfind(invalid_arg_text("save_settings", "settings", ""), 0), 0u)
        << settings->json;
}

// A refused value is quoted by its first 100 characters, however long the page made it.
TEST_F(Dispatch, LongRefusedValueQuotedShort) {
    std::string accented;
    for (int i = 0; i < 300000; ++i) accented += "\u00e7";
    std::string accented_quoted;
    for (int i = 0; i < 100; ++i) accented_quoted += "\u00e7";
    const std::string big(1 << 20, 'x');
    const std::string quoted = "string \"" + std::string(100, 'x') + "\"…";
    struct Case {
        const char* name;
        json args;
        std::string text;
    };
    const Case cases[] = {
        {"save_version",
         {{"payload", big}},
         invalid_arg_text("save_version", "payload",
                          "invalid type: " + quoted + ", expected struct VersionPayload")},
        {"update_set_prefs",
         {{"autoCheck", accented}, {"channel", "beta"}},
         invalid_arg_text("update_set_prefs", "autoCheck",
                          "invalid type: string \"" + accented_quoted + "\"…, expected a boolean")},
        {"save_settings",
         {{"settings", {{"openBrowser", big}}}},
         invalid_arg_text("save_settings", "settings", "invalid type: " + quoted + ", expected a boolean")},
        {"import_webagent",
         {{"payload", {{"path", "/a"}, {"port", big}}}},
         invalid_arg_text("import_webagent", "payload", "invalid type: " + quoted + ", expected u16")},
    };
    for (const auto& c : cases) {
        auto call = host.invoke(c.name, c.args);
        ASSERT_TRUE(host.run_until_answered());
        EXPECT_FALSE(call->ok) << c.name;
        EXPECT_LT(call->json.size(), 1000u) << c.name;
        EXPECT_EQ(call->value(), plain(c.text)) << c.name;
    }
}

// Text that is not valid Unicode (a lone surrogate the bridge kept) is refused, naming the
// argument, when the command reads it; under a key the command never reads it does no harm.
TEST_F(Dispatch, LoneSurrogateArguments) {
    const std::string lone = "a\xED\xA0\x80";
    const std::string not_unicode = "invalid value: string that is not valid Unicode, expected a string";
    struct Case {
        const char* name;
        json args;
        std::string text;
    };
    const Case cases[] = {
        {"delete_environment", {{"id", lone}}, invalid_arg_text("delete_environment", "id", not_unicode)},
        {"probe_version", {{"path", lone}}, invalid_arg_text("probe_version", "path", not_unicode)},
        {"pick_executable", {{"title", lone}}, invalid_arg_text("pick_executable", "title", not_unicode)},
        {"update_set_prefs",
         {{"autoCheck", true}, {"channel", lone}},
         invalid_arg_text("update_set_prefs", "channel", not_unicode)},
        {"save_version",
         {{"payload", {{"label", lone}, {"executable", "/a"}}}},
         invalid_arg_text("save_version", "payload", not_unicode)},
        {"save_environment",
         {{"payload", json::array({nullptr, "n", "u", nullptr, false, lone})}},
         invalid_arg_text("save_environment", "payload", not_unicode)},
        {"save_settings",
         {{"settings", {{"agentProcessNames", {lone}}}}},
         invalid_arg_text("save_settings", "settings", not_unicode)},
        {"save_settings",
         {{"settings", {{"browserPath", lone}}}},
         invalid_arg_text("save_settings", "settings",
                          "invalid value: string that is not valid Unicode, expected path string")},
    };
    for (const auto& c : cases) {
        auto call = host.invoke(c.name, c.args);
        ASSERT_TRUE(host.run_until_answered());
        EXPECT_FALSE(call->ok) << c.name;
        EXPECT_EQ(call->value(), plain(c.text)) << c.name;
    }
    auto unread = host.invoke("get_state", {{"note", lone}, {lone, {{"deep", lone}}}});
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_TRUE(unread->ok) << unread->json;
}

// A port of 70000 is refused by the argument reader before the store is reached: even with a
// stuck store the answer is the argument error.
TEST_F(Dispatch, PortRefusedBeforeTheStore) {
    try {
        auto guard = lock_store(state());
        throw std::runtime_error("falha no meio");
    } catch (const std::runtime_error&) {
    }
    auto call =
        host.invoke("save_version", {{"payload", {{"label", "a"}, {"executable", "/b"}, {"port", 70000}}}});
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_EQ(call->value(), plain(invalid_arg_text("save_version", "payload",
                                                    "invalid value: integer `70000`, expected u16")));
}

// Without AppState the synchronous commands name the missing parameter and the command.
TEST(DispatchWithoutState, MissingStateNamed) {
    FakeHost host;
    auto call = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->value(), plain(missing_state_text("get_state", "state")));
}

// A holder leaving by an escaping exception marks the store lock for good: every later
// get_state answers "estado interno travado"; normal release and caught exceptions do not.
TEST_F(Dispatch, PoisonedStoreLock) {
    {
        auto guard = lock_store(state());
        ASSERT_TRUE(guard);
        try {
            throw std::runtime_error("caught inside");
        } catch (const std::exception&) {
        }
    }
    auto before = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_TRUE(before->ok) << before->json;

    EXPECT_THROW(
        {
            auto guard = lock_store(state());
            ASSERT_TRUE(guard);
            (*guard.value()).config.schema = 7;
            throw std::runtime_error("half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(state().store_mutex.poisoned());
    for (int i = 0; i < 3; ++i) {
        auto call = host.invoke("get_state");
        ASSERT_TRUE(host.run_until_answered());
        EXPECT_FALSE(call->ok);
        EXPECT_EQ(call->json, R"({"message":"estado interno travado"})");
    }
    auto direct = lock_store(state());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), (CommandError{"estado interno travado", std::nullopt, std::nullopt}));
}

// The switch is tried, never waited for: busy while held, free after a normal release, and
// busy for good once a holder left by an exception.
TEST_F(Dispatch, SwitchTryLock) {
    {
        auto first = try_lock_switch(state());
        ASSERT_TRUE(first);
        bool second = true;
        std::thread([&] { second = try_lock_switch(state()).has_value(); }).join();
        EXPECT_FALSE(second);
    }
    EXPECT_TRUE(try_lock_switch(state()));
    try {
        auto held = try_lock_switch(state());
        throw std::logic_error("activation failed");
    } catch (const std::logic_error&) {
    }
    EXPECT_FALSE(try_lock_switch(state()));
    EXPECT_FALSE(try_lock_switch(state()));
    EXPECT_TRUE(lock_store(state())) << "the store lock is a lock of its own";
}

// Synchronous commands are answered in the order of their calls, before the handler returns.
TEST_F(Dispatch, SynchronousInCallOrder) {
    auto a = host.invoke("delete_version", {{"id", "a"}});
    auto b = host.invoke("get_state");
    auto c = host.invoke("toggle_favorite", {{"id", "c"}});
    host.run_pending();  // nothing to wait for: the replies are already queued
    EXPECT_EQ(a->replies + b->replies + c->replies, 3);
    EXPECT_EQ(host.reply_order(),
              (std::vector<std::string>{"delete_version", "get_state", "toggle_favorite"}));
}

// ---- Asynchronous commands, over stand-in bodies ----

std::latch* g_release = nullptr;
std::atomic<std::thread::id> g_body_thread;
AppState* g_state = nullptr;

Result<BoundBody, std::string> bind_blocking(const CallContext&) {
    return BoundBody([] {
        g_body_thread = std::this_thread::get_id();
        g_release->wait();
        return Answer::success(R"("done")");
    });
}

Result<BoundBody, std::string> bind_throwing(const CallContext&) {
    return BoundBody([]() -> Answer { throw std::runtime_error("boom"); });
}

Result<BoundBody, std::string> bind_throwing_under_lock(const CallContext&) {
    return BoundBody([]() -> Answer {
        auto guard = lock_store(*g_state);
        throw std::runtime_error("boom under the lock");
    });
}

const CommandSpec kBlocking{"activate", CommandMode::Asynchronous, CommandFamily::Core,
                            "a troca falhou inesperadamente: {}", bind_blocking};
const CommandSpec kThrowing{"probe_version", CommandMode::Asynchronous, CommandFamily::Core,
                            "falha ao ler a versão: {}", bind_throwing};
const CommandSpec kThrowingUnderLock{"import_webagent", CommandMode::Asynchronous, CommandFamily::Core,
                                     "a importação falhou inesperadamente: {}", bind_throwing_under_lock};

bool run_spec(const CommandSpec& spec, Invocation call) {
    run_command(spec, std::move(call));
    return true;
}

// An asynchronous body blocked on a latch does not hold the loop: a synchronous command is
// answered meanwhile, and the body's reply still arrives on the loop thread afterwards.
TEST_F(Dispatch, AsynchronousDoesNotBlockTheLoop) {
    std::latch release(1);
    g_release = &release;
    auto slow = host.invoke("activate", {{"id", "x"}},
                            [](Invocation c) { return run_spec(kBlocking, std::move(c)); });
    auto quick = host.invoke("get_state");
    ASSERT_TRUE(host.run_until([&] { return quick->replies == 1; }));
    EXPECT_TRUE(quick->ok);
    EXPECT_EQ(slow->replies, 0);
    release.count_down();
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_EQ(slow->json, R"("done")");
    EXPECT_EQ(slow->reply_thread, host.loop_thread());
    EXPECT_NE(g_body_thread.load(), host.loop_thread());
    EXPECT_EQ(host.reply_order(), (std::vector<std::string>{"get_state", "activate"}));
}

// A body that throws becomes the command's task-failure text; one that throws holding the
// store lock also leaves the store stuck for every later command.
TEST_F(Dispatch, TaskFailures) {
    g_state = &state();
    auto probe =
        host.invoke("probe_version", {}, [](Invocation c) { return run_spec(kThrowing, std::move(c)); });
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_FALSE(probe->ok);
    const std::string message = probe->value().at("message");
    EXPECT_EQ(message.rfind("falha ao ler a versão: a tarefa ", 0), 0u) << message;
    EXPECT_NE(message.find("(probe_version) falhou: boom"), std::string::npos) << message;
    EXPECT_EQ(probe->value().size(), 1u);

    auto import = host.invoke("import_webagent", {},
                              [](Invocation c) { return run_spec(kThrowingUnderLock, std::move(c)); });
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_NE(import->value().at("message").get<std::string>().find("a importação falhou inesperadamente: "),
              std::string::npos);
    auto after = host.invoke("get_state");
    ASSERT_TRUE(host.run_until_answered());
    EXPECT_EQ(after->json, R"({"message":"estado interno travado"})");
}

// Work the runtime never started is answered with the cancelled task's failure text when the
// runtime stops; what runs is waited for and answers normally.
TEST(DispatchShutdown, QueuedCallsAnsweredAsCancelled) {
    FakeHost host;
    host.state().manage(std::make_shared<Runtime>(RuntimeLimits{1, 1}));
    install_app_state(host, testing::memory_store());
    std::latch release(1);
    g_release = &release;
    g_body_thread = std::thread::id{};
    auto handler = [](Invocation c) { return run_spec(kBlocking, std::move(c)); };
    auto running = host.invoke("activate", {{"id", "a"}}, handler);
    auto queued = host.invoke("activate", {{"id", "b"}}, handler);
    // Wait until the first body has the pool's only thread.
    while (g_body_thread.load() == std::thread::id{}) std::this_thread::yield();
    std::thread stopper([&] { shutdown_app(host); });
    ASSERT_TRUE(host.run_until([&] { return queued->replies == 1; }));
    EXPECT_NE(queued->value().at("message").get<std::string>().find("foi cancelada"), std::string::npos)
        << queued->json;
    release.count_down();
    stopper.join();
    host.run_pending();
    EXPECT_EQ(running->json, R"("done")");
    EXPECT_EQ(running->replies, 1);
    EXPECT_EQ(queued->replies, 1);
}

}  // namespace
}  // namespace morvane
