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
    auto reordered = read_bridge_message(R"({"args":{},"cmd":"get_state","token":"t1"})", "t1");
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(reordered->cmd, "get_state");
    auto no_args = read_bridge_message(R"({"token":"t1","cmd":"get_state"})", "t1");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());

    // A text without the token is refused as unknown before anything else is read, whatever it
    // holds; one with it is then read strictly, and the token must be the message's own.
    const std::string deep(20000, '[');
    const std::string deep_end(20000, ']');
    const std::pair<std::string, const char*> refused[] = {
        {R"({"cmd":"get_state","args":{}})", "mensagem de origem desconhecida"},
        {R"({"token":"t2","cmd":"get_state"})", "mensagem de origem desconhecida"},
        {R"({"token":"t1x","cmd":"get_state"})", "mensagem de origem desconhecida"},
        {R"({"token":1,"cmd":"get_state"})", "mensagem de origem desconhecida"},
        {R"({"cmd":"x","args":{"token":"t1"}})", "mensagem de origem desconhecida"},
        {R"({"cmd":"x","args":{"a":"\"token\":\"t1\""}})", "mensagem de origem desconhecida"},
        {R"([1,2])", "mensagem de origem desconhecida"},
        {"not json", "mensagem de origem desconhecida"},
        {"", "mensagem de origem desconhecida"},
        {deep + deep_end, "mensagem de origem desconhecida"},
        {R"({"args":)" + deep + deep_end + "}", "mensagem de origem desconhecida"},
        {R"({"token":"t1","cmd":"x","args":{"a":)" + deep + deep_end + "}}", "mensagem inválida"},
        {R"({"token":"t1","cmd":"x","token":"t1"})", "mensagem inválida"},
        {R"({"token":"t1","cmd":"x","args":{"a":1,"a":2}})", "mensagem inválida"},
        {R"({"token":"t1","cmd":"x"} {})", "mensagem inválida"},
        {R"({"token":"t1","cmd":"x)", "mensagem inválida"},
        {R"({"token":"t1"})", "mensagem sem comando"},
        {R"({"token":"t1","cmd":7})", "mensagem sem comando"},
        {R"({"token":"t1","cmd":"x","args":[1]})", "argumentos inválidos para o comando x"},
    };
    for (const auto& [text, error] : refused) {
        auto r = read_bridge_message(text, "t1");
        ASSERT_FALSE(r) << text.substr(0, 80);
        EXPECT_EQ(r.error(), error) << text.substr(0, 80);
    }
    EXPECT_FALSE(read_bridge_message(R"({"token":"","cmd":"x"})", ""));
}

// A lone surrogate does not spoil the message: it is kept (as its three-byte form, which is not
// valid UTF-8) for the command's own reader to refuse by name, and paired ones decode as usual.
TEST(Bridge, KeepsLoneSurrogates) {
    auto r = read_bridge_message(
        R"({"token":"t1","cmd":"get_state","args":{"note":"a\ud800","\udc00":1,"pair":"\ud83d\ude00\u00e7\n","mix":"\udbff\ud83d\ude00\ud800\ud800"}})",
        "t1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cmd, "get_state");
    EXPECT_EQ(r->args.at("note"), "a\xED\xA0\x80");
    EXPECT_EQ(r->args.at("\xED\xB0\x80"), 1);
    EXPECT_EQ(r->args.at("pair"), "\xF0\x9F\x98\x80\xC3\xA7\n");
    EXPECT_EQ(r->args.at("mix"), "\xED\xAF\xBF\xF0\x9F\x98\x80\xED\xA0\x80\xED\xA0\x80");
    // Two keys that differ only in their lone surrogates stay two keys.
    auto keys = read_bridge_message(R"({"token":"t1","cmd":"x","args":{"\ud800":1,"\ud801":2}})", "t1");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->args.size(), 2u);
    auto same = read_bridge_message(R"({"token":"t1","cmd":"x","args":{"\ud800":1,"\uD800":2}})", "t1");
    EXPECT_FALSE(same);
}

// The envelope carries the reply as given; an empty reply turns into an error text.
TEST(Bridge, ReplyEnvelope) {
    EXPECT_EQ(reply_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(reply_envelope(false, R"("comando x não encontrado")"),
              R"({"ok":false,"value":"comando x não encontrado"})");
    EXPECT_EQ(reply_envelope(true, "null"), R"({"ok":true,"value":null})");
    const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
    EXPECT_EQ(reply_envelope(false, big), "{\"ok\":false,\"value\":" + big + "}");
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
