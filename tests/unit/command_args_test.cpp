/*
 * Checks how JSON arguments of a command become typed records and how a command's error is written
 * back as JSON. Each reader takes parsed JSON and gives either a record or an error whose message
 * is compared word for word, so rewording a complaint means changing it here. The first test
 * covers accepted forms and defaults, the second the refusals, and the last the text the page
 * receives.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace morvane {
namespace {

using nlohmann::json;

// The argument records read both forms, skip unknown keys and take the defaults.
TEST(ArgumentRecords, ReadObjectsAndArrays) {
    auto env = read_environment_payload(json::parse(R"({"name":"Prod","url":"https://x","extra":[1,{}]})"));
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(env.value(), (EnvironmentPayload{std::nullopt, "Prod", "https://x", std::nullopt, false, ""}));

    // In the array form values go by position. Six fields exist and five are given, so the
    // trailing notes may be left out and takes its default of an empty text.
    auto env_array = read_environment_payload(json::parse(R"([null,"Prod","https://x",null,true])"));
    ASSERT_TRUE(env_array) << env_array.error().message;
    EXPECT_TRUE(env_array.value().favorite);

    auto version =
        read_version_payload(json::parse(R"({"id":null,"label":"1.0","executable":"/a","port":0})"));
    ASSERT_TRUE(version) << version.error().message;
    // Port 0 is a value of its own and must not be read as an absent port, while a null id is the
    // same as no id.
    EXPECT_EQ(version.value(), (VersionPayload{std::nullopt, "1.0", "/a", uint16_t{0}}));
    // 65535 is the largest value a u16 holds; the table below refuses 70000.
    auto version_max = read_version_payload(json::parse(R"(["v","1.0","/a",65535])"));
    ASSERT_TRUE(version_max);
    EXPECT_EQ(version_max.value().port, uint16_t{65535});
    EXPECT_EQ(version_max.value().id, "v");

    auto import = read_import_payload(json::parse(R"(["/tmp/a.zip"])"));
    ASSERT_TRUE(import);
    EXPECT_EQ(import.value(), (ImportPayload{"/tmp/a.zip", std::nullopt, std::nullopt}));
}

// Wrong forms are refused with the reader's complaint naming what was expected.
TEST(ArgumentRecords, RefuseWrongForms) {
    // The function pointer fixes the result type to VersionPayload, so the readers of the other
    // records cannot be rows here and are checked after the loop.
    struct Case {
        const char* what;
        Result<VersionPayload, JsonError> (*read)(const json&);
        const char* input;
        const char* complaint;
    };
    // A whole number outside 0 to 65535 is an "invalid value", while a fraction or a text is an
    // "invalid type". A missing label and a null one get different complaints. For arrays the
    // complaint gives the full length received: 2 where 4 are needed, 5 where there is one too
    // many.
    const Case cases[] = {
        {"string for the record", read_version_payload, R"("x")",
         "invalid type: string \"x\", expected struct VersionPayload"},
        {"port above 16 bits", read_version_payload, R"({"label":"a","executable":"b","port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {"negative port", read_version_payload, R"({"label":"a","executable":"b","port":-1})",
         "invalid value: integer `-1`, expected u16"},
        {"fractional port", read_version_payload, R"({"label":"a","executable":"b","port":21021.5})",
         "invalid type: floating point `21021.5`, expected u16"},
        {"port as text", read_version_payload, R"({"label":"a","executable":"b","port":"80"})",
         "invalid type: string \"80\", expected u16"},
        {"missing label", read_version_payload, R"({"executable":"b"})", "missing field `label`"},
        {"null label", read_version_payload, R"({"label":null,"executable":"b"})",
         "invalid type: null, expected a string"},
        {"array too short", read_version_payload, R"([null,"a"])",
         "invalid length 2, expected struct VersionPayload with 4 elements"},
        {"array too long", read_version_payload, R"([null,"a","b",1,2])",
         "invalid length 5, expected fewer elements in array"},
        {"list for text", read_version_payload, R"({"label":[],"executable":"b"})",
         "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = c.read(json::parse(c.input));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message, c.complaint) << c.what;
    }

    // Three elements are refused although five were accepted above: in the array form the fourth
    // must be present, if only as null, while the object form may leave it out.
    auto env = read_environment_payload(json::parse(R"([null,"n","u"])"));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message, "invalid length 3, expected struct EnvironmentPayload with 6 elements");
    // A default stands in for a missing key, not for a null: without the key favorite is false,
    // with null it is an error. The same holds for notes below.
    auto favorite = read_environment_payload(json::parse(R"({"name":"n","url":"u","favorite":null})"));
    ASSERT_FALSE(favorite);
    EXPECT_EQ(favorite.error().message, "invalid type: null, expected a boolean");
    auto notes = read_environment_payload(json::parse(R"({"name":"n","url":"u","notes":null})"));
    EXPECT_FALSE(notes);
    auto import = read_import_payload(json::parse(R"({})"));
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error().message, "missing field `path`");
    // A bare number is neither an object nor an array, so the complaint names the whole record
    // instead of a field.
    auto import_map = read_import_payload(json::parse(R"(7)"));
    ASSERT_FALSE(import_map);
    EXPECT_EQ(import_map.error().message, "invalid type: integer `7`, expected struct ImportPayload");
}

// The error record reaches the page with its keys in alphabetical order, absent ones left out.
TEST(CommandErrorJson, KeysInAlphabeticalOrder) {
    // An absent field leaves no key at all, not a null, so the page can test for its presence. The
    // record lists its message first, yet "code" is written before it.
    EXPECT_EQ(write_compact(CommandError{"falhou", std::nullopt, std::nullopt}), R"({"message":"falhou"})");
    EXPECT_EQ(write_compact(CommandError{"escolha", "needs_version", std::nullopt}),
              R"({"code":"needs_version","message":"escolha"})");
    EXPECT_EQ(write_compact(CommandError{"escolha", "needs_version", "ab12"}),
              R"({"code":"needs_version","message":"escolha","suggested":"ab12"})");
    EXPECT_EQ(write_compact(CommandError{"versão \"x\"", std::nullopt, std::nullopt}),
              "{\"message\":\"versão \\\"x\\\"\"}");
    EXPECT_EQ(CommandError::from(CoreError{EnvironmentNotFound{}}),
              (CommandError{"ambiente não encontrado", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace morvane
