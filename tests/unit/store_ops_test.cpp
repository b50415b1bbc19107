#include <gtest/gtest.h>

#include "library.hpp"
#include "locale_guard.hpp"
#include "store.hpp"

namespace morvane {
namespace {

using Kind = ValidationError::Kind;

Environment env(std::string id, std::string name, std::string url = "https://servidor/webapp") {
    Environment e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.url = std::move(url);
    return e;
}

Kind upsert_fails(Config& c, Environment e) {
    auto r = upsert_environment(c, std::move(e));
    EXPECT_FALSE(r.ok());
    return r.ok() ? Kind::EmptyName : r.error().kind;
}

// The id is SipHash-1-3 of the lower-cased text, 0xFF and the time; any letter case gives the same.
TEST(RecordIds, KnownVectorAndCase) {
    EXPECT_EQ(new_id("abc", 0), "55f5729fabebe13f");
    EXPECT_EQ(new_id("ABC", 0), "55f5729fabebe13f");
    EXPECT_NE(new_id("abc", 1), new_id("abc", 0));
    // Full lower-casing reaches letters outside ASCII, including ones whose lower case is longer.
    EXPECT_EQ(new_id("PRODUÇÃO", 77), new_id("produção", 77));
    EXPECT_EQ(new_id("ΣΑΣ", 5), new_id("σας", 5));
    EXPECT_EQ(new_id("İ", 5), new_id("i\xCC\x87", 5));
    EXPECT_EQ(new_id("", 0).size(), 16u);
    for (char ch : new_id("x", 123456789)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
}

// Ids do not depend on the user's locale: under Turkish rules "I" would map to a dotless i.
TEST(RecordIds, SameUnderATurkishLocale) {
    const std::string root[] = {new_id("PACOTE.ZIP", 3), new_id("SETUP.MSI", 3), new_id("ILHA", 9)};
    testing::LocaleGuard turkish("tr_TR");
    ASSERT_TRUE(turkish.ok()) << "ICU has no Turkish locale";
    EXPECT_EQ(new_id("PACOTE.ZIP", 3), root[0]);
    EXPECT_EQ(new_id("SETUP.MSI", 3), root[1]);
    EXPECT_EQ(new_id("ILHA", 9), root[2]);
    EXPECT_EQ(new_id("ILHA", 9), new_id("ilha", 9));
}

// Addresses need an http(s) scheme and a host with a letter or digit and no space.
TEST(RecordChecks, CheckUrlTable) {
    for (const char* good : {"HTTP://servidor", "https://10.0.0.1:8080/webapp", "http://:8080",
                             "  https://a  ", "\u00a0https://x\u2003", "https://h?q#f", "http://ç1"})
        EXPECT_TRUE(check_url(good).ok()) << good;
    for (const char* bad : {"ftp://servidor", "http://", "http:///webapp", "http://meu servidor", "http://-",
                            "servidor", "", "https:/x", "http://?a", "http://#a", "http://ççç"}) {
        auto r = check_url(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind, Kind::BadUrl) << bad;
    }
}

// The checks run in order: name, address, version, duplicate name; a failure changes nothing.
TEST(RecordChecks, EnvironmentValidationOrder) {
    Config c;
    ASSERT_TRUE(upsert_environment(c, env("1", "Produção")).ok());
    const Config before = c;

    Environment all_wrong = env("2", " \t\u3000", "ftp://x");
    all_wrong.versionId = "nope";
    EXPECT_EQ(upsert_fails(c, all_wrong), Kind::EmptyName);

    Environment url_wrong = env("2", "Produção", "ftp://x");
    url_wrong.versionId = "nope";
    EXPECT_EQ(upsert_fails(c, url_wrong), Kind::BadUrl);

    Environment version_wrong = env("2", "Produção");
    version_wrong.versionId = "nope";
    auto r = upsert_environment(c, version_wrong);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::NoSuchVersion);
    EXPECT_EQ(r.error().text(), "versão de WebAgent não encontrada: nope");

    EXPECT_EQ(upsert_fails(c, env("2", "Produção")), Kind::DuplicateName);
    EXPECT_EQ(c, before);
}

// Names clash ignoring ASCII case only; letters outside ASCII are compared exactly.
TEST(RecordChecks, DuplicateNameRule) {
    Config c;
    ASSERT_TRUE(upsert_environment(c, env("1", "Produção")).ok());
    EXPECT_TRUE(upsert_environment(c, env("2", "PRODUÇÃO")).ok());

    auto r = upsert_environment(c, env("3", "  PRODUçãO "));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::DuplicateName);
    EXPECT_EQ(r.error().value, "PRODUçãO");
    EXPECT_EQ(r.error().text(), "já existe um ambiente chamado \"PRODUçãO\"");

    // Renaming a record to its own name in another case is no clash.
    EXPECT_TRUE(upsert_environment(c, env("1", "produção")).ok());
    EXPECT_EQ(c.environments[0].name, "produção");
}

// Name and address are stored trimmed, notes untouched; an existing id is replaced in place.
TEST(RecordChecks, UpsertTrimsAndReplacesInPlace) {
    Config c;
    c.versions.push_back(Version{"v1", "1.0.0", "/x/web-agent"});
    Environment e = env("1", "  Homolog\u00a0", " https://h/webapp\n");
    e.notes = "  notas  ";
    e.versionId = "v1";
    ASSERT_TRUE(upsert_environment(c, e).ok());
    ASSERT_TRUE(upsert_environment(c, env("2", "Outro")).ok());
    EXPECT_EQ(c.environments[0].name, "Homolog");
    EXPECT_EQ(c.environments[0].url, "https://h/webapp");
    EXPECT_EQ(c.environments[0].notes, "  notas  ");

    ASSERT_TRUE(upsert_environment(c, env("1", "Renomeado")).ok());
    ASSERT_EQ(c.environments.size(), 2u);
    EXPECT_EQ(c.environments[0].name, "Renomeado");
    EXPECT_EQ(c.environments[1].id, "2");
}

// A version needs a non-empty executable path only; labels may repeat.
TEST(RecordChecks, VersionUpsert) {
    Config c;
    auto r = upsert_version(c, Version{"a", "x", ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "o caminho do executável está vazio");
    EXPECT_TRUE(upsert_version(c, Version{"a", "x", " "}).ok());
    EXPECT_TRUE(upsert_version(c, Version{"b", "x", "/b"}).ok());
    EXPECT_TRUE(upsert_version(c, Version{"a", "y", "/a"}).ok());
    ASSERT_EQ(c.versions.size(), 2u);
    EXPECT_EQ(c.versions[0].label, "y");
    EXPECT_EQ(find_version(c, "b")->executable, "/b");
    EXPECT_EQ(find_version(c, "B"), nullptr);  // ids are exact text
}

// Only the stems webagent, web-agent and web_agent (any case, any extension) name a WebAgent.
TEST(RecordChecks, WebAgentExecutableNames) {
    for (const char* yes : {"WebAgent.exe", "web_agent", "/opt/x/web-agent.pdb", "WEB-AGENT", "webagent."})
        EXPECT_TRUE(is_webagent_executable(yes)) << yes;
    for (const char* no : {"web-agent-1.0.exe", "webagent2", "agent.exe", "", "web_agent.x.y", ".webagent"})
        EXPECT_FALSE(is_webagent_executable(no)) << no;
}

// A version that is not managed is usable even when its executable is gone.
TEST(RecordChecks, UnmanagedVersionAlwaysUsable) {
    EXPECT_TRUE(version_usable(Version{"a", "x", "/does/not/exist/web-agent"}));
    Version managed{"a", "x", "/does/not/exist/web-agent"};
    managed.managed = true;
    EXPECT_FALSE(version_usable(managed));
}

}  // namespace
}  // namespace morvane
