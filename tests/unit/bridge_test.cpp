#include "bridge.hpp"

#include <gtest/gtest.h>

using namespace morvane;

// Only the own scheme and host, followed by nothing or a path, query or fragment, are the own origin.
TEST(Bridge, OwnOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"morvane://localhost", true},
        {"morvane://localhost/", true},
        {"morvane://localhost/index.html", true},
        {"morvane://localhost?x", true},
        {"morvane://localhost#new", true},
        {"morvane://localhost.evil.com/", false},
        {"morvane://localhost:8080/", false},
        {"morvane://localhost@evil/", false},
        {"morvane://other/", false},
        {"MORVANE://localhost/", false},
        {"http://localhost/", false},
        {"file:///etc/passwd", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, own] : cases) EXPECT_EQ(is_own_origin(uri), own) << uri;
}

// A page message needs this run's token, a command name and an object (or nothing) as arguments.
TEST(Bridge, ReadsMessages) {
    auto ok = read_bridge_message(R"({"token":"t1","cmd":"get_state","args":{"id":"x"}})", "t1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "get_state");
    EXPECT_EQ(ok->args, nlohmann::json({{"id", "x"}}));
    auto no_args = read_bridge_message(R"({"token":"t1","cmd":"get_state"})", "t1");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());

    const std::pair<const char*, const char*> refused[] = {
        {R"({"cmd":"get_state","args":{}})", "mensagem de origem desconhecida"},
        {R"({"token":"t2","cmd":"get_state"})", "mensagem de origem desconhecida"},
        {R"({"token":1,"cmd":"get_state"})", "mensagem de origem desconhecida"},
        {R"({"token":"t1","cmd":7})", "mensagem sem comando"},
        {R"({"token":"t1","cmd":"x","args":[1]})", "argumentos inválidos para o comando x"},
        {R"([1,2])", "mensagem inválida"},
        {"not json", "mensagem inválida"},
    };
    for (const auto& [text, error] : refused) {
        auto r = read_bridge_message(text, "t1");
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error);
    }
    EXPECT_FALSE(read_bridge_message(R"({"token":"","cmd":"x"})", ""));
}

// The envelope carries the reply as given; a reply that is not JSON turns into an error text.
TEST(Bridge, ReplyEnvelope) {
    EXPECT_EQ(reply_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(reply_envelope(false, R"("comando x não encontrado")"),
              R"({"ok":false,"value":"comando x não encontrado"})");
    EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(reply_envelope(true, "{broken"), R"({"ok":false,"value":"resposta inválida do programa"})");
    EXPECT_EQ(reply_envelope(true, ""), R"({"ok":false,"value":"resposta inválida do programa"})");
}

// Event scripts are ASCII, so no payload text can break out of the call.
TEST(Bridge, EventScriptEscapes) {
    std::string s =
        event_script("state-changed", nlohmann::json{{"t", "</script>\u2028\"); alert(1); //ção"}});
    for (unsigned char c : s) EXPECT_LT(c, 0x80);
    EXPECT_TRUE(s.starts_with("window.__HOST_DELIVER__ && window.__HOST_DELIVER__(\"state-changed\", {"));
    EXPECT_NE(s.find("\\\"); alert(1); //\\u00e7\\u00e3o"), std::string::npos);
    EXPECT_EQ(event_script("e", nullptr), "window.__HOST_DELIVER__ && window.__HOST_DELIVER__(\"e\", null);");
}
