/*
 * Pins the JSON form of the configuration from both sides: which documents the reader accepts or
 * refuses, and the exact text the writers produce. Text goes through read_config_text into a
 * Config, and write_config_pretty or write_compact turns it back, so round trips tie the two
 * together. read_settings_value starts from a value that is already parsed, which lets the tests
 * hand in numbers and strings built in code. A refusal is a result carrying a message, and the
 * tests compare that wording in part or in full.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "store.hpp"

namespace morvane {
namespace {

// A failed read is recorded with the text and its error, but does not end the test: ASSERT macros
// need a function returning void. A default Config is handed back in that case.
Config read_ok(std::string_view text) {
    auto r = read_config_text(text);
    EXPECT_TRUE(r.ok()) << text << "\n -> " << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Config{};
}

// A document with every optional field present, non-ASCII text, escapes and the extreme numbers.
Config full_config() {
    Config c;
    // Differs from the default 1, so a round trip shows that the number is carried through and not
    // reset.
    c.schema = 7;
    c.settings.browserPath = std::filesystem::path("/opt/navegador/firefox");
    c.settings.openBrowser = false;
    c.settings.killOthers = false;
    // The largest 64-bit unsigned value, 2^64 - 1. It fits neither a signed 64-bit integer nor,
    // exactly, a double, so the round trip fails if the number passes through either.
    c.settings.killTimeoutMs = 18446744073709551615ULL;
    // Zero is a value and not an absence: if the writer dropped it, the reader would put back the
    // default 15000.
    c.settings.startTimeoutMs = 0;
    c.settings.agentProcessNames = {"web-agent", "agênte"};
    c.settings.updates = UpdatePrefs{false, "nightly", "0.5.0"};
    c.settings.keepLibrary = false;
    c.settings.downloadMissing = false;
    // 65535 is the top of the port's 16-bit range; the refused cases below use 70000.
    c.versions.push_back(Version{"a1", "sem versão", "/lib/1.0.24/web-agent", Os::Macos, 65535, 1700000000000,
                                 true, "1.0.24"});
    // The label mixes quotes, a backslash and control characters, which all need escaping, and the
    // path has backslashes of its own. Port and detected version are absent here, while the record
    // above has both.
    c.versions.push_back(Version{"b2", "manual \"quoted\" \\ \t\n\x01", "C:\\Programas\\WebAgent.exe",
                                 Os::Linux, std::nullopt, 0, false, std::nullopt});
    c.environments.push_back(Environment{"e1", "Produção", "https://erp.example/webapp?x=1#y", "a1", true,
                                         1700000000123, "  notas  \u00e7 😀", 42});
    c.environments.push_back(
        Environment{"e2", "Homolog", "http://10.0.0.1:8080", std::nullopt, false, std::nullopt, "", 0});
    return c;
}

// The default document is written with all keys in field order, null browser path, [] lists.
TEST(StoreJson, DefaultDocumentPrettyLayout) {
    // Two-space indent, empty lists on one line and no newline after the last brace. The absent
    // browserPath is still written as null, whereas the absent skipped version has no key at all.
    const std::string expected = R"({
  "schema": 1,
  "settings": {
    "browserPath": null,
    "openBrowser": true,
    "killOthers": true,
    "killTimeoutMs": 8000,
    "startTimeoutMs": 15000,
    "agentProcessNames": [
      "web-agent",
      "web_agent",
      "webagent"
    ],
    "updates": {
      "autoCheck": true,
      "channel": "stable"
    },
    "keepLibrary": true,
    "downloadMissing": true
  },
  "versions": [],
  "environments": []
})";
    const Config c = read_ok("{}");
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(write_config_pretty(c), expected);
}

// Every record survives a write and a read in both forms, whole and one by one.
TEST(StoreJson, RoundTripEveryRecordBothForms) {
    const Config c = full_config();
    EXPECT_EQ(read_ok(write_config_pretty(c)), c);
    EXPECT_EQ(read_ok(write_compact(c)), c);
    for (const auto& v : c.versions) {
        // The reader takes whole documents, so a single record is wrapped in a one-element list
        // and everything around it takes its default.
        const Config back = read_ok(R"({"versions":[)" + write_compact(v) + "]}");
        // The size is asserted first because indexing an empty list on the next line would be
        // undefined.
        ASSERT_EQ(back.versions.size(), 1u);
        EXPECT_EQ(back.versions[0], v);
    }
    for (const auto& e : c.environments) {
        const Config back = read_ok(R"({"environments":[)" + write_compact(e) + "]}");
        ASSERT_EQ(back.environments.size(), 1u);
        EXPECT_EQ(back.environments[0], e);
    }
    EXPECT_EQ(
        read_ok(R"({"settings":{"updates":)" + write_compact(c.settings.updates) + "}}").settings.updates,
        c.settings.updates);
    // Settings have a reader of their own that takes a parsed value, so the text goes through
    // nlohmann's parser first.
    auto settings = read_settings_value(nlohmann::json::parse(write_compact(c.settings)));
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(*settings, c.settings);
}

// The compact form has no white space, keeps field order and leaves absent optionals out.
TEST(StoreJson, CompactFormExact) {
    EXPECT_EQ(
        write_compact(Version{"i", "sem versão", "/x/web-agent", Os::Windows, {}, 5, false, {}}),
        R"({"id":"i","label":"sem versão","executable":"/x/web-agent","os":"windows","createdAt":5,"managed":false})");
    // Empty notes are written although they hold nothing; only versionId and lastUsedAt, which are
    // absent optionals, lose their keys.
    EXPECT_EQ(write_compact(Environment{"i", "n", "http://h", {}, false, {}, "", 0}),
              R"({"id":"i","name":"n","url":"http://h","favorite":false,"notes":"","createdAt":0})");
    EXPECT_EQ(
        write_compact(Environment{"i", "n", "http://h", "v", true, 9, "x", 1}),
        R"({"id":"i","name":"n","url":"http://h","versionId":"v","favorite":true,"lastUsedAt":9,"notes":"x","createdAt":1})");
    EXPECT_EQ(write_compact(UpdatePrefs{true, "beta", "1.2.3"}),
              R"({"autoCheck":true,"channel":"beta","skipped":"1.2.3"})");
    // Text outside ASCII is written as it is; control characters and quotes are escaped.
    EXPECT_EQ(write_compact(UpdatePrefs{true, "ç\"\\\n\x1f", {}}),
              "{\"autoCheck\":true,\"channel\":\"ç\\\"\\\\\\n\\u001f\"}");
    // The ordered value nests in larger replies with the same order.
    nlohmann::ordered_json reply = {{"state", Config{}}, {"reused", false}};
    // The ordered type keeps "state" before "reused"; plain nlohmann::json sorts its keys and
    // would put "reused" first.
    EXPECT_EQ(reply.dump(), "{\"state\":" + write_compact(Config{}) + ",\"reused\":false}");
}

// Documents the reader accepts, and what they read as.
TEST(StoreJson, AcceptedEdgeCases) {
    // A version with only its required keys takes every default and is written back without port/detected.
    Config c = read_ok(R"({"versions":[{"id":"a","label":"l","executable":"/e"}]})");
    ASSERT_EQ(c.versions.size(), 1u);
    EXPECT_EQ(c.versions[0], (Version{"a", "l", "/e", Os::Windows, {}, 0, false, {}}));
    EXPECT_EQ(write_compact(c.versions[0]),
              R"({"id":"a","label":"l","executable":"/e","os":"windows","createdAt":0,"managed":false})");

    // An explicit null reads the same as a missing port. That holds for optional fields only: a
    // null label or null list is refused below.
    EXPECT_FALSE(
        read_ok(R"({"versions":[{"id":"a","label":"l","executable":"/e","port":null}]})").versions[0].port);
    // An os may also be an object whose single key is the variant and whose value is null, so this
    // equals "macos" as a string.
    EXPECT_EQ(read_ok(R"({"versions":[{"id":"a","label":"l","executable":"/e","os":{"macos":null}}]})")
                  .versions[0]
                  .os,
              Os::Macos);
    // A record may be an array with its fields by position. The first three are required and the
    // rest take their defaults, so two elements are too few.
    EXPECT_EQ(read_ok(R"({"versions":[["a","l","/e"]]})").versions[0], (Version{"a", "l", "/e"}));
    // All eight positions are given; the null in fifth place is the port, which reads as absent.
    EXPECT_EQ(read_ok(R"({"versions":[["a","l","/e","linux",null,3,true,"1.0.0"]]})").versions[0],
              (Version{"a", "l", "/e", Os::Linux, {}, 3, true, "1.0.0"}));

    const Config e = read_ok(R"({"environments":[{"id":"a","name":"n","url":"u"}]})");
    EXPECT_EQ(e.environments[0], (Environment{"a", "n", "u", {}, false, {}, "", 0}));
    EXPECT_NE(write_compact(e.environments[0]).find(R"("notes":"")"), std::string::npos);

    // Defaults are filled in field by field, so setting one time-out leaves the other at 15000 and
    // the flags true.
    Settings only_kill = default_settings();
    only_kill.killTimeoutMs = 5;
    EXPECT_EQ(read_ok(R"({"settings":{"killTimeoutMs":5}})").settings, only_kill);
    EXPECT_EQ(read_ok(R"({"settings":{"updates":{"channel":"nightly"}}})").settings.updates.channel,
              "nightly");

    // Unknown keys at every level are skipped and gone from the next write.
    const Config unknown = read_ok(R"({"x":[1.5,{"y":-2e9}],"settings":{"z":null,"updates":{"w":true}},)"
                                   R"("versions":[{"id":"a","label":"l","executable":"/e","q":{}}],)"
                                   R"("environments":[{"id":"b","name":"n","url":"u","r":"s"}]})");
    // Searching with the quotes included looks for the key itself and not for a letter inside some
    // other text.
    EXPECT_EQ(write_compact(unknown).find("\"x\""), std::string::npos);
    EXPECT_EQ(write_compact(unknown).find("\"q\""), std::string::npos);

    // Array forms may stop early; the schema number read stays in memory.
    EXPECT_EQ(read_ok(R"([7])").schema, 7u);
    // Arrays nest by position too: 1 is the schema, the inner list is the settings, its null is
    // browserPath and its false is openBrowser.
    EXPECT_EQ(read_ok(R"([1,[null,false]])").settings.openBrowser, false);
    EXPECT_EQ(read_ok(R"({"settings":{"updates":[false]}})").settings.updates.autoCheck, false);
    // White space before and after the document is allowed, though any further value or text is
    // not.
    EXPECT_EQ(read_ok(" \t\r\n{}\n\n").schema, 1u);

    // 128 levels of nesting are allowed.
    std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The object is one level and the 127 arrays make 128. The "too deep" case below has 128
    // arrays, hence 129 levels. read_ok does the checking, so its result is not needed.
    read_ok(deep);
}

// Documents the reader refuses, each with a word of its message.
TEST(StoreJson, RefusedDocuments) {
    // The required fields of a version without the braces, so that a case can append one more key
    // and be refused for that key alone.
    const std::string v = R"("id":"a","label":"l","executable":"/e")";
    // The message is a part to look for, not the whole text. An empty one fits any message and is
    // used where the wording is left open.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // The texts with a NUL byte give their length explicitly, since a string built from a plain
    // literal would stop at the NUL and leave "{}", which is accepted. Among the numbers,
    // 18446744073709551616 is one past the 64-bit range and is reported as floating point, while
    // 4294967296 is 2^32, one past the schema's range.
    const Case cases[] = {
        {"empty text", "", "syntax error"},
        {"byte-order mark", "\xEF\xBB\xBF{}", ""},
        {"trailing value", "{} {}", "end of input"},
        {"trailing text", "{}x", ""},
        {"text after a NUL byte", std::string("{}\0{\"schema\":", 13), ""},
        {"trailing NUL byte", std::string("{}\0", 3), ""},
        {"null document", "null", "expected struct Config"},
        {"duplicate key", R"({"schema":1,"schema":1})", "duplicate field `schema`"},
        {"duplicate unknown key deep", R"({"x":{"a":1,"a":2}})", "duplicate field `a`"},
        {"port too big", "{\"versions\":[{" + v + ",\"port\":70000}]}", "expected u16"},
        {"port negative", "{\"versions\":[{" + v + ",\"port\":-1}]}", "invalid value"},
        {"port fraction", "{\"versions\":[{" + v + ",\"port\":21021.5}]}", "floating point"},
        {"port exponent", "{\"versions\":[{" + v + ",\"port\":1e3}]}", "floating point"},
        {"negative zero", "{\"versions\":[{" + v + ",\"createdAt\":-0}]}", "floating point `-0.0`"},
        {"u64 overflow", R"({"settings":{"killTimeoutMs":18446744073709551616}})", "floating point"},
        {"schema over u32", R"({"schema":4294967296})", "expected u32"},
        {"os wrong case", "{\"versions\":[{" + v + ",\"os\":\"Windows\"}]}", "unknown variant `Windows`"},
        {"os object unknown", "{\"versions\":[{" + v + ",\"os\":{\"bsd\":null}}]}", "unknown variant"},
        {"os object non-null", "{\"versions\":[{" + v + ",\"os\":{\"linux\":1}}]}", "invalid type"},
        {"os number", "{\"versions\":[{" + v + ",\"os\":3}]}", "variant identifier"},
        {"missing url", R"({"environments":[{"id":"a","name":"n"}]})", "missing field `url`"},
        {"null label", R"({"versions":[{"id":"a","label":null,"executable":"/e"}]})", "invalid type: null"},
        {"null list", R"({"versions":null})", "expected a sequence"},
        {"null settings", R"({"settings":null})", "expected struct Settings"},
        {"null flag", R"({"settings":{"openBrowser":null}})", "expected a boolean"},
        {"null notes", R"({"environments":[{"id":"a","name":"n","url":"u","notes":null}]})",
         "expected a string"},
        {"string for bool", R"({"settings":{"killOthers":"true"}})", "expected a boolean"},
        {"number for text", R"({"environments":[{"id":1,"name":"n","url":"u"}]})", "expected a string"},
        {"short version array", R"({"versions":[["a","l"]]})",
         "invalid length 2, expected struct Version with 8 elements"},
        {"short environment array", R"({"environments":[[]]})", "struct Environment with 8 elements"},
        {"long version array", R"({"versions":[["a","l","/e","windows",null,0,false,null,1]]})",
         "invalid length 9"},
        {"long config array", R"([1,{},[],[],5])", "struct Config with 4 elements"},
        {"record as string", R"({"settings":{"updates":"x"}})", "expected struct UpdatePrefs"},
        {"invalid UTF-8 in string", "{\"x\":\"\xff\"}", ""},
        {"lone surrogate", R"({"x":"\ud800"})", ""},
        {"comment", "{/* c */}", ""},
        {"single quotes", "{'a':1}", ""},
        {"too deep", R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit"},
    };
    for (const auto& c : cases) {
        auto r = read_config_text(c.text);
        ASSERT_FALSE(r.ok()) << c.name;
        // Checked separately because the search below succeeds on any message, even an empty one,
        // when the case expects no particular words.
        EXPECT_FALSE(r.error().message.empty()) << c.name;
        EXPECT_NE(r.error().message.find(c.message), std::string::npos)
            << c.name << ": " << r.error().message;
    }
}

// The settings argument of a command is read with the same strict rules.
TEST(StoreJson, SettingsValue) {
    auto ok = read_settings_value(nlohmann::json::parse(R"({"browserPath":"/usr/bin/firefox"})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->browserPath, std::filesystem::path("/usr/bin/firefox"));
    // The key was not given, so this is the default, just as in a whole document.
    EXPECT_EQ(ok->killTimeoutMs, 8000u);

    auto bad = read_settings_value(nlohmann::json::parse(R"({"startTimeoutMs":1.5})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find("floating point"), std::string::npos);
    // A default-constructed value is null, which is refused and does not count as settings with
    // every key missing.
    EXPECT_FALSE(read_settings_value(nlohmann::json()).ok());
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An integer is read by its value, whether the parser or code made it; a long refused text is
// quoted by its first 100 characters.
TEST(StoreJson, SettingsValueFromCode) {
    using nlohmann::json;
    // Unlike the refused documents above, complaint is compared with the whole message, so the
    // quoting and the cut-off mark count as well.
    struct Case {
        const char* name;
        json value;
        std::string complaint;  // empty: read
    };
    // nlohmann stores the int 5 as a signed number but parses the text 5 as an unsigned one, so
    // both kinds have to be read by value. A float is refused even when it is whole, as 5.0 is.
    // The quoted text is cut by characters: 100 stay as they are, 5000 lose the rest to "…", and
    // 150 two-byte letters keep 100 letters, or 200 bytes.
    const Case cases[] = {
        {"small signed", {{"killTimeoutMs", 5}}, ""},
        {"zero", {{"startTimeoutMs", 0}}, ""},
        {"largest signed", {{"killTimeoutMs", INT64_MAX}}, ""},
        {"largest unsigned", {{"killTimeoutMs", UINT64_MAX}}, ""},
        {"negative", {{"killTimeoutMs", -1}}, "invalid value: integer `-1`, expected u64"},
        {"float", {{"killTimeoutMs", 5.0}}, "invalid type: floating point `5.0`, expected u64"},
        {"long text",
         {{"killOthers", std::string(5000, 'x')}},
         "invalid type: string \"" + std::string(100, 'x') + "\"…, expected a boolean"},
        {"exactly 100 characters",
         {{"killOthers", std::string(100, 'x')}},
         "invalid type: string \"" + std::string(100, 'x') + "\", expected a boolean"},
        {"long accented text",
         {{"killOthers", repeat("\u00e7", 150)}},
         "invalid type: string \"" + repeat("\u00e7", 100) + "\"…, expected a boolean"},
        {"not Unicode",
         {{"agentProcessNames", {"web-agent", "a\xED\xA0\x80"}}},
         "invalid value: string that is not valid Unicode, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read_settings_value(c.value);
        if (c.complaint.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
            // A result that was read has no error to compare, so the checks below are for refusals
            // only.
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.complaint) << c.name;
    }
    // The table only shows that such a value is accepted; this shows that the number itself
    // arrives.
    auto five = read_settings_value(json{{"killTimeoutMs", 5}});
    ASSERT_TRUE(five.ok());
    EXPECT_EQ(five->killTimeoutMs, 5u);
}

// The strict parser refuses duplicates that nlohmann's own parser would keep silently.
TEST(StoreJson, StrictParserForOutsideText) {
    // Distinct keys at several depths, with lists and a null, pass unchanged.
    EXPECT_TRUE(parse_json_strict(R"({"a":{"b":[1,2,{"c":null}]}})").ok());
    // The repeated key sits in an object inside a list, so the check has to reach below the top
    // level.
    auto dup = parse_json_strict(R"([{"k":1,"k":1}])");
    ASSERT_FALSE(dup.ok());
    // The whole message is compared, so it names the key and adds no position.
    EXPECT_EQ(dup.error().message, "duplicate field `k`");
}

}  // namespace
}  // namespace morvane
