// The update manifest's rules, the version order and the publication time.
#include <gtest/gtest.h>

#include "update.hpp"

namespace morvane {
namespace {

using nlohmann::json;

TEST(UpdateManifest, VersionOrder) {
    // Each is lower than the next.
    const char* ordered[] = {
        "0.4.6-alpha", "0.4.6-alpha.1", "0.4.6-alpha.beta", "0.4.6-beta.2", "0.4.6-beta.11", "0.4.6-rc.1",
        "0.4.6",       "0.4.6+build.1", "0.4.6+build.2",    "0.4.10",       "0.5.0",         "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
        EXPECT_EQ(compare_versions(*a, *a), 0) << ordered[i];
    }
}

TEST(UpdateManifest, PublicationTime) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    };
    const Case cases[] = {
        {"2026-12-01T12:00:00Z", 1796126400},
        {"2026-12-01T12:00:00+02:00", 1796119200},
        {"2026-12-01t09:30:00.125-02:30", 1796126400},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-01T24:00:00Z", std::nullopt},
        {"2026-12-01T12:00:00", std::nullopt},
        {"2026-12-01", std::nullopt},
        {"2026-12-01T12:00:00Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        EXPECT_EQ(t ? std::optional<int64_t>(t.value()) : std::nullopt, c.seconds) << c.text;
    }
}

TEST(UpdateManifest, Rules) {
    const auto current = *SemVer::parse("0.4.6");
    const json entry = {{"url", "https://u.example/new"}, {"signature", "SIG"}};
    struct Case {
        const char* name;
        json manifest;
        std::string outcome;  // "none", "error: …", or "version|url|signature|notes|date"
    };
    const Case cases[] = {
        {"platform entry with the kind",
         {{"version", "0.5.0"}, {"platforms", {{"linux-x86_64-elf", entry}}}},
         "0.5.0|https://u.example/new|SIG|-|-"},
        {"kind first",
         {{"version", "0.5.0"},
          {"platforms",
           {{"linux-x86_64", {{"url", "https://u.example/plain"}, {"signature", "P"}}},
            {"linux-x86_64-elf", entry}}}},
         "0.5.0|https://u.example/new|SIG|-|-"},
        {"plain key as fallback",
         {{"version", "0.5.0"}, {"platforms", {{"linux-x86_64", entry}}}},
         "0.5.0|https://u.example/new|SIG|-|-"},
        {"name and leading v's, top-level url",
         {{"name", "vv0.5.0-rc.1"}, {"url", "https://u.example/x"}, {"signature", "S"}, {"notes", " a \n"}},
         "0.5.0-rc.1|https://u.example/x|S| a \n|-"},
        {"platforms win over url",
         {{"version", "0.5.0"}, {"url", "https://u.example/x"}, {"platforms", {{"linux-x86_64", entry}}}},
         "0.5.0|https://u.example/new|SIG|-|-"},
        {"blank notes",
         {{"version", "0.5.0"},
          {"notes", " \n\t"},
          {"pub_date", "2026-12-01T12:00:00Z"},
          {"platforms", {{"linux-x86_64", entry}}}},
         "0.5.0|https://u.example/new|SIG|-|1796126400"},
        {"equal version", {{"version", "0.4.6"}, {"platforms", {{"linux-x86_64", entry}}}}, "none"},
        {"older version", {{"version", "v0.4.5"}, {"platforms", {{"linux-x86_64", entry}}}}, "none"},
        {"no url",
         {{"version", "0.5.0"}, {"signature", "S"}},
         "error: the `url` field was not set on the updater response"},
        {"no signature",
         {{"version", "0.5.0"}, {"url", "https://u.example/x"}},
         "error: the `signature` field was not set on the updater response"},
        {"entry without signature",
         {{"version", "0.5.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://u.example/x"}}}}}},
         "error: the `signature` field was not set on the updater response"},
        {"no target key",
         {{"version", "0.5.0"}, {"platforms", {{"windows-x86_64-nsis", entry}}}},
         "error: None of the fallback platforms `[\"linux-x86_64-elf\", \"linux-x86_64\"]` were found in the "
         "response "
         "`platforms` object"},
        {"bad pub_date",
         {{"version", "0.5.0"}, {"pub_date", "yesterday"}, {"platforms", {{"linux-x86_64", entry}}}},
         "error: invalid value for `pub_date`: the 'year' component could not be parsed"},
    };
    for (const auto& c : cases) {
        auto found = read_manifest(c.manifest.dump(), current, kPackagingKind);
        std::string got;
        if (!found)
            got = "error: " + found.error();
        else if (!found.value())
            got = "none";
        else {
            const auto& u = *found.value();
            got = u.version.text() + "|" + u.url + "|" + u.signature + "|" + u.notes.value_or("-") + "|" +
                  (u.date ? std::to_string(*u.date) : "-");
        }
        EXPECT_EQ(got, c.outcome) << c.name;
    }
    EXPECT_EQ(write_compact(UpdateInfo{"0.5.0", "0.4.6", std::nullopt, std::nullopt}),
              R"({"version":"0.5.0","current":"0.4.6","notes":null,"date":null})");
}

}  // namespace
}  // namespace morvane
