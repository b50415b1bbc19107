// Version probing from package.json files, the folder search, the link check, registering imports,
// the start-up repair of the library and the installed copies, on real files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "env_guard.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;

// Each package.json is read or skipped by its name, version type and major.
TEST(PackageJson, ReadOrSkipped) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string content;
        std::optional<AgentVersion> expected;
    };
    const Case cases[] = {
        {"web-agent", R"({"name":"web-agent","version":"1.1.2"})", AgentVersion{1, 1, 2}},
        {"name without agent", R"({"name":"minha-aplicacao","version":"1.1.2"})", std::nullopt},
        {"upper-case name", R"({"name":"TOTVS WebAgent","version":"1.3.0"})", AgentVersion{1, 3, 0}},
        {"no name, v prefix", R"({"version":"v1.0.24"})", AgentVersion{1, 0, 24}},
        {"major 0", R"({"version":"0.9.1"})", std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF{\"version\":\"1.2.0\"}", AgentVersion{1, 2, 0}},
        {"invalid json", R"({"version":"1.2.0")", std::nullopt},
        {"number version", R"({"version":1.2})", std::nullopt},
        {"empty name imposes nothing", R"({"name":"","version":"2.0.0"})", AgentVersion{2, 0, 0}},
        {"name not a text", R"({"name":7,"version":"2.0.1"})", AgentVersion{2, 0, 1}},
        {"not utf-8", "{\"name\":\"web-agent\xff\",\"version\":\"1.0.0\"}", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path file = tmp.path() / std::to_string(n++) / "package.json";
        write_file(file, c.content);
        std::vector<fs::path> one{file};
        EXPECT_EQ(version_from_package_json(one), c.expected) << c.name;
    }
}

// Candidates are tried in order: beside the executable, resources below it, Resources beside
// its folder (as in a bundle's Contents/MacOS); a skipped one passes to the next.
TEST(PackageJson, CandidateOrder) {
    TempDir tmp;
    fs::path macos = tmp.path() / "web-agent.app" / "Contents" / "MacOS";
    fs::path exe = fixtures::make_agent(macos, std::nullopt);
    write_file(macos.parent_path() / "Resources" / "package.json", R"({"version":"1.0.30"})");
    EXPECT_EQ(probe_agent_version(exe), (AgentVersion{1, 0, 30}));

    write_file(macos / "resources" / "package.json", R"({"version":"1.0.31"})");
    EXPECT_EQ(probe_agent_version(exe), (AgentVersion{1, 0, 31}));

    write_file(macos / "package.json", R"({"name":"other","version":"1.0.32"})");
    EXPECT_EQ(probe_agent_version(exe), (AgentVersion{1, 0, 31}));

    EXPECT_EQ(probe_agent_version(tmp.path() / "missing" / "web-agent"), std::nullopt);
    EXPECT_EQ(probe_agent_version(macos), std::nullopt);  // a folder that is not a bundle
}

// The search takes a matching file before anything in subfolders, subfolders in name order,
// and only names without an extension or with .exe; links are neither taken nor followed.
TEST(FindExecutable, OrderAndNames) {
    TempDir tmp;
    fs::path root = tmp.path() / "r";
    write_file(root / "b" / "web-agent", "x");
    write_file(root / "a" / "Web-Agent.EXE", "x");
    EXPECT_EQ(find_executable(root), root / "a" / "Web-Agent.EXE");
    write_file(root / "webagent", "x");
    EXPECT_EQ(find_executable(root), root / "webagent");

    fs::path other = tmp.path() / "o";
    write_file(other / "web-agent.exe.bak", "x");
    write_file(other / "web-agent.json", "x");
    fs::create_directories(other / "sub");
    fs::create_symlink(root / "webagent", other / "web_agent");
    fs::create_directory_symlink(root, other / "linked");
    EXPECT_EQ(find_executable(other), std::nullopt);
}

// A link stays inside when both its written target and the real path it reaches do.
TEST(LinkCheck, InsideOrOut) {
    TempDir tmp;
    fs::path root = tmp.path() / "staging";
    fs::create_directories(root / "p" / "q");
    fs::create_directories(root / "z");
    fs::create_directory_symlink("../../z", root / "p" / "q" / "b");  // stays inside
    struct Case {
        fs::path link;
        fs::path target;
        bool inside;
    };
    const Case cases[] = {
        {root / "lib.so", "lib.so.1", true},
        {root / "p" / "up", "../z", true},
        {root / "p" / "q" / "b", "../../z", true},
        {root / "out", "..", false},
        {root / "p" / "out", "../../x", false},
        {root / "abs", root / "z", false},  // would point at the old staging path after the move
        {root / "abs2", "/etc", false},
        // Lexically still inside, but b leads up two levels, so the real path climbs out.
        {root / "p" / "q" / "sneaky", "b/../..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.link, c.target, root), c.inside) << c.link;
}

// ---- register_version and reconcile_library ----

class Upkeep : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path library = tmp.path() / "webagent";
    Store store;
    void SetUp() override { store.path = tmp.path() / "config.json"; }
    Version record(std::string id, std::string label, fs::path exe, bool managed,
                   std::optional<std::string> detected = std::nullopt) {
        Version v;
        v.id = std::move(id);
        v.label = std::move(label);
        v.executable = std::move(exe);
        v.os = kThisOs;
        v.createdAt = 1000;
        v.managed = managed;
        v.detected = std::move(detected);
        return v;
    }
    Config saved() {
        auto loaded = load_config(store.path);
        EXPECT_TRUE(loaded);
        return loaded ? loaded->config : Config{};
    }
};

// The label is the caller's (trimmed), else the detected version, else "sem versão".
TEST_F(Upkeep, RegisterChoosesTheLabel) {
    auto spaces = register_version(store, {"/lib/1.0.24/web-agent", "1.0.24", false}, "   ", std::nullopt);
    ASSERT_TRUE(spaces);
    EXPECT_EQ(spaces->label, "1.0.24");
    EXPECT_TRUE(spaces->managed);
    EXPECT_EQ(spaces->os, kThisOs);

    auto none =
        register_version(store, {"/lib/sem-versao-0/web-agent", std::nullopt, false}, std::nullopt, 4000);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->label, "sem versão");
    EXPECT_EQ(none->port, 4000);

    auto named = register_version(store, {"/lib/2/web-agent", "1.1.0", false}, "  Produção ", std::nullopt);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->label, "Produção");

    // Unicode white space is trimmed as everywhere else; a label of it alone is no label.
    auto wide = register_version(store, {"/lib/3/web-agent", "1.1.3", false}, "\u2003Homologação\u00A0\u3000",
                                 std::nullopt);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->label, "Homologação");
    auto blank = register_version(store, {"/lib/4/web-agent", "1.1.4", false}, "\u00A0\u2028", std::nullopt);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->label, "1.1.4");
    EXPECT_EQ(saved().versions.size(), 5u);
}

// A record naming the same executable (other slashes and letter case) is reused: id, label,
// createdAt and port stay; a given label is ignored.
TEST_F(Upkeep, RegisterReusesTheSameExecutable) {
    Version old = record("aaaa", "Minha", "/Lib/1.0.24/Web-Agent", false);
    old.port = 3000;
    store.config.versions.push_back(old);
    auto reused =
        register_version(store, {"\\lib\\1.0.24\\web-agent", "1.0.24", false}, "Outro", std::nullopt);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->id, "aaaa");
    EXPECT_EQ(reused->label, "Minha");
    EXPECT_EQ(reused->createdAt, 1000u);
    EXPECT_EQ(reused->port, 3000);
    EXPECT_TRUE(reused->managed);
    EXPECT_EQ(reused->executable, fs::path("\\lib\\1.0.24\\web-agent"));
    EXPECT_EQ(store.config.versions.size(), 1u);
}

// A record of the same version is reused when unmanaged or when its file is gone; a managed
// one whose file exists is kept and a second record made.
TEST_F(Upkeep, RegisterReusesByVersion) {
    store.config.versions.push_back(record("unmanaged", "1.0.24", "/elsewhere/web-agent", false));
    auto first = register_version(store, {library / "1.0.24" / "web-agent", "1.0.24", false}, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "unmanaged");
    EXPECT_TRUE(first->managed);

    fs::path live = fixtures::make_agent(tmp.path() / "live", "1.0.25");
    store.config.versions.push_back(record("live", "x", live, true, "1.0.25"));
    store.config.versions.push_back(record("gone", "y", tmp.path() / "gone" / "web-agent", true, "1.0.26"));
    auto second = register_version(store, {library / "1.0.25" / "web-agent", "1.0.25", false}, std::nullopt,
                                   std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, "live");
    auto third = register_version(store, {library / "1.0.26" / "web-agent", "1.0.26", false}, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id, "gone");
    EXPECT_EQ(store.config.versions.size(), 4u);
}

// A "sem-versao-" folder whose agent now shows a version is renamed after it, and the record
// follows; a second pass finds nothing to repair and does not write the file.
TEST_F(Upkeep, ReconcileRenamesTheNoVersionFolder) {
    fs::path exe = fixtures::make_agent(library / "sem-versao-0123abcd" / "bin", std::nullopt);
    store.config.versions.push_back(record("r1", "sem versão", exe, true));
    store.config.versions.push_back(
        record("r2", "Produção", fixtures::make_agent(library / "keep", std::nullopt), true));
    store.config.versions.push_back(record("r3", "sem versão", tmp.path() / "ext" / "web-agent", false));
    ASSERT_TRUE(reconcile_library(store, library));
    EXPECT_FALSE(fs::exists(store.path));  // nothing probed a version yet

    write_file(exe.parent_path() / "package.json", fixtures::package_json("1.0.24"));
    write_file(library / "keep" / "package.json", fixtures::package_json("1.0.40"));
    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 2u);
    const Version& r1 = store.config.versions[0];
    EXPECT_EQ(r1.executable, library / "1.0.24" / "bin" / "web-agent");
    EXPECT_TRUE(fs::exists(r1.executable));
    EXPECT_FALSE(fs::exists(library / "sem-versao-0123abcd"));
    EXPECT_EQ(r1.label, "1.0.24");
    EXPECT_EQ(r1.detected, "1.0.24");
    const Version& r2 = store.config.versions[1];
    EXPECT_EQ(r2.label, "Produção");
    EXPECT_EQ(r2.detected, "1.0.40");
    EXPECT_EQ(r2.executable, library / "1.0.40" / "web-agent");
    EXPECT_EQ(saved().versions, store.config.versions);

    fs::remove(store.path);
    auto again = reconcile_library(store, library);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_FALSE(fs::exists(store.path));
}

// An executable lying directly in the library is never renamed; records sharing a renamed folder
// all follow it.
TEST_F(Upkeep, ReconcileRenamesOnlyVersionFoldersAndMovesEveryRecord) {
    const fs::path loose = fixtures::make_agent(library, "1.0.50");
    store.config.versions.push_back(record("loose", "sem versão", loose, true));
    const fs::path shared = library / "sem-versao-00ff00ff";
    const fs::path first = fixtures::make_agent(shared / "a", std::nullopt);
    const fs::path second = fixtures::make_agent(shared / "b", std::nullopt);
    write_file(shared / "a" / "package.json", fixtures::package_json("1.0.51"));
    write_file(shared / "b" / "package.json", fixtures::package_json("1.0.51"));
    store.config.versions.push_back(record("first", "sem versão", first, true));
    store.config.versions.push_back(record("second", "Homologação", second, true));

    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed) << changed.error().text();
    const auto& versions = store.config.versions;
    EXPECT_EQ(versions[0].executable, loose);
    EXPECT_TRUE(fs::is_regular_file(loose));
    EXPECT_EQ(versions[0].detected, "1.0.50");
    EXPECT_EQ(versions[1].executable, library / "1.0.51" / "a" / "web-agent");
    EXPECT_EQ(versions[2].executable, library / "1.0.51" / "b" / "web-agent");
    for (const auto& v : versions) EXPECT_TRUE(fs::is_regular_file(v.executable)) << v.id;
    EXPECT_EQ(versions[2].label, "Homologação");
    EXPECT_EQ(saved().versions, versions);
}

// When the version's folder already exists, no folder is renamed, but label and detected change.
TEST_F(Upkeep, ReconcileKeepsThePathWhenTheTargetExists) {
    fs::path exe = fixtures::make_agent(library / "sem-versao-0123abcd", "1.0.24");
    fixtures::make_agent(library / "1.0.24", "1.0.24");
    store.config.versions.push_back(record("r1", "sem versão", exe, true));
    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(store.config.versions[0].executable, exe);
    EXPECT_EQ(store.config.versions[0].label, "1.0.24");
    EXPECT_TRUE(fs::exists(exe));
}

// A repair cut off between its rename and its save leaves a record naming a "sem-versao-"
// folder that is gone; the next start finds the folder by the digits of its executable's MD5.
TEST_F(Upkeep, ReconcileFindsARenamedNoVersionFolderByItsDigest) {
    fs::path exe = fixtures::make_agent(library / "1.0.24" / "bin", "1.0.24");
    fixtures::make_agent(library / "1.0.25", "1.0.25", {"other"});
    auto digest = file_md5_hex(exe);
    ASSERT_TRUE(digest);
    const fs::path old_path = library / ("sem-versao-" + digest->substr(0, 8)) / "bin" / "web-agent";
    store.config.versions.push_back(record("r1", "sem versão", old_path, true));
    store.config.versions.push_back(
        record("r2", "sem versão", library / "sem-versao-00000000" / "web-agent", true));

    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(store.config.versions[0].executable, exe);
    EXPECT_EQ(store.config.versions[0].label, "1.0.24");
    EXPECT_EQ(store.config.versions[0].detected, "1.0.24");
    EXPECT_EQ(store.config.versions[1].executable, library / "sem-versao-00000000" / "web-agent");
    EXPECT_EQ(saved().versions, store.config.versions);
}

// A managed record whose executable was deleted points again to its version's folder.
TEST_F(Upkeep, ReconcileRelocatesAMissingExecutable) {
    fs::path found = fixtures::make_agent(library / "1.0.24", std::nullopt, {}, "web-agent.exe");
    store.config.versions.push_back(
        record("r1", "x", tmp.path() / "deleted" / "web-agent.exe", true, "1.0.24"));
    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(store.config.versions[0].executable, found);
}

// An import that ends in a "sem-versao-" folder is later renamed by the repair once it has a version.
TEST_F(Upkeep, ImportedNoVersionFolderIsRenamedLater) {
    fs::path exe = fixtures::make_agent(tmp.path() / "src" / "agent", std::nullopt);
    auto imported = import_to_library(exe, library);
    ASSERT_TRUE(imported) << imported.error().text();
    ASSERT_TRUE(imported->executable.parent_path().filename().string().starts_with("sem-versao-"));
    ASSERT_TRUE(register_version(store, *imported, std::nullopt, std::nullopt));

    write_file(imported->executable.parent_path() / "package.json", fixtures::package_json("1.2.0"));
    auto changed = reconcile_library(store, library);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(store.config.versions[0].executable, library / "1.2.0" / "web-agent");
    EXPECT_EQ(store.config.versions[0].label, "1.2.0");
}

// With a relative data directory the library's executables are still stored as absolute
// paths, so the program started from another folder finds them.
TEST_F(Upkeep, RelativeDataDirectoryStoresAbsoluteExecutables) {
    const fs::path was = fs::current_path();
    fs::create_directories(tmp.path() / "start" / "home");
    fs::create_directories(tmp.path() / "later");
    fs::current_path(tmp.path() / "start");
    testing::EnvGuard env;
    env.set("MORVANE_HOME", std::string("home"));
    const fs::path source = fixtures::make_agent(tmp.path() / "src", "1.0.24");
    auto imported = import_to_library(source, library_dir());
    std::optional<Version> fresh;
    std::optional<fs::path> in_place;
    if (imported) {
        if (auto r = register_version(store, *imported, std::nullopt, std::nullopt)) fresh = *r;
        auto again = import_to_library(fs::path("home") / "webagent" / "1.0.24" / "web-agent", library_dir());
        if (again) in_place = again->executable;
    }
    fs::current_path(tmp.path() / "later");
    const bool downloads_absolute = downloads_dir().is_absolute();
    fs::current_path(was);

    ASSERT_TRUE(imported) << imported.error().text();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->executable.is_absolute()) << fresh->executable;
    EXPECT_EQ(fresh->executable, tmp.path() / "start" / "home" / "webagent" / "1.0.24" / "web-agent");
    ASSERT_TRUE(in_place);
    EXPECT_EQ(*in_place, fresh->executable);
    EXPECT_TRUE(downloads_absolute);
    EXPECT_EQ(data_dir(), fs::path("home"));
}

// Installed copies come from the per-user data folder, "web-agent" before "WebAgent".
TEST(InstalledCandidates, ExistingOnesInOrder) {
    TempDir tmp;
    std::vector<fs::path> only, both;
    fs::path first, second;
    {
        testing::EnvGuard env;
        env.set("XDG_DATA_HOME", tmp.path().string());
        second = fixtures::make_agent(tmp.path() / "WebAgent", "1.0.1");
        only = installed_candidates();
        first = fixtures::make_agent(tmp.path() / "web-agent", "1.0.2");
        both = installed_candidates();
    }
    auto mine = [&](const std::vector<fs::path>& all) {
        std::vector<fs::path> out;
        for (const auto& p : all) {
            if (p.string().starts_with(tmp.path().string())) out.push_back(p);
        }
        return out;
    };
    EXPECT_EQ(mine(only), (std::vector<fs::path>{second}));
    EXPECT_EQ(mine(both), (std::vector<fs::path>{first, second}));
}

}  // namespace
}  // namespace morvane
