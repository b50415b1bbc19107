// Resolving an environment's WebAgent version against a library, saved to a real config file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agentver.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

class ResolveEnvironmentVersion : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        m_dir =
            fs::temp_directory_path() / ("morvane-resolve-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(m_dir);
        m_store.path = m_dir / "config.json";
        Environment e;
        e.id = "env";
        e.name = "Produção";
        e.url = "https://erp.example.com/webapp";
        m_store.config.environments.push_back(e);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A managed entry whose executable exists (or not) inside the temporary folder.
    Version managed(std::string id, std::string label, bool exists = true) {
        Version v;
        v.id = std::move(id);
        v.label = std::move(label);
        v.os = kThisOs;
        v.managed = true;
        v.executable = m_dir / v.id / "web-agent";
        if (exists) {
            fs::create_directories(v.executable.parent_path());
            std::ofstream(v.executable) << "#!/bin/sh\n";
        }
        return v;
    }

    static Version reference(std::string id, std::string label, Os os = kThisOs) {
        Version v;
        v.id = std::move(id);
        v.label = std::move(label);
        v.os = os;
        v.executable = "/opt/elsewhere/web-agent";
        return v;
    }

    Environment& env() { return m_store.config.environments[0]; }

    fs::path m_dir;
    Store m_store;
};

// An unknown environment id is the missing-environment error.
TEST_F(ResolveEnvironmentVersion, UnknownEnvironment) {
    auto r = resolve_environment_version(m_store, "nope", AgentRequirement::unstated());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().as<EnvironmentNotFound>(), nullptr);
    EXPECT_EQ(r.error().text(), "ambiente não encontrado");
}

// A usable assigned version is kept whatever the requirement, and nothing is saved.
TEST_F(ResolveEnvironmentVersion, KeepsUsableAssignedVersion) {
    m_store.config.versions = {reference("old", "1.0.1"), reference("new", "1.2.0")};
    env().versionId = "old";
    auto r = resolve_environment_version(m_store, "env", AgentRequirement::at_least({1, 1, 0}));
    ASSERT_TRUE(r);
    ASSERT_NE(r->assigned(), nullptr);
    EXPECT_EQ(*r->assigned(),
              (VersionResolution::Assigned{"old", "1.0.1", "versão já definida no ambiente"}));
    EXPECT_FALSE(fs::exists(m_store.path));
}

// Without a usable assignment the best usable version for this platform is assigned and the
// config file is written with it.
TEST_F(ResolveEnvironmentVersion, AssignsBestUsableAndSaves) {
    m_store.config.versions = {managed("broken", "1.3.0", false), managed("m110", "1.1.0"),
                               reference("r110", "1.1.0"), reference("r124", "1.0.24"),
                               reference("other", "1.9.0", kThisOs == Os::Windows ? Os::Macos : Os::Windows)};
    env().versionId = "broken";
    auto r = resolve_environment_version(m_store, "env", AgentRequirement::at_least({1, 1, 0}));
    ASSERT_TRUE(r);
    ASSERT_NE(r->assigned(), nullptr);
    EXPECT_EQ(*r->assigned(),
              (VersionResolution::Assigned{"m110", "1.1.0", "o WebApp exige WebAgent 1.1.0 ou superior"}));
    EXPECT_EQ(env().versionId, "m110");

    auto loaded = load_config(m_store.path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->config.environments.size(), 1u);
    EXPECT_EQ(loaded->config.environments[0].versionId, "m110");
}

// With nothing fitting, the message words the requirement and the suggestion is the greatest
// version for this platform, even a managed entry whose executable is gone.
TEST_F(ResolveEnvironmentVersion, UnresolvedSuggestsTheGreatestVersion) {
    m_store.config.versions = {reference("r100", "1.0.0"), reference("r101", "1.0.1"),
                               managed("broken", "1.3.0", false),
                               reference("other", "1.9.0", kThisOs == Os::Windows ? Os::Macos : Os::Windows)};
    env().versionId = "broken";
    auto r = resolve_environment_version(m_store, "env", AgentRequirement::exact({1, 3, 0}));
    ASSERT_TRUE(r);
    ASSERT_NE(r->unresolved(), nullptr);
    EXPECT_EQ(r->unresolved()->message, "o WebApp pede o WebAgent 1.3.0, e nenhuma versão cadastrada atende");
    EXPECT_EQ(r->unresolved()->suggested, "broken");
    EXPECT_EQ(env().versionId, "broken");
    EXPECT_FALSE(fs::exists(m_store.path));

    // Two usable entries and no stated version: nothing to choose, the sentence alone.
    auto unstated = resolve_environment_version(m_store, "env", AgentRequirement::unstated());
    ASSERT_TRUE(unstated);
    ASSERT_NE(unstated->unresolved(), nullptr);
    EXPECT_EQ(unstated->unresolved()->message, "o WebApp não informou a versão de WebAgent");
}

// An empty library has nothing to suggest.
TEST_F(ResolveEnvironmentVersion, EmptyLibrary) {
    auto r = resolve_environment_version(m_store, "env", AgentRequirement::exact({1, 0, 24}));
    ASSERT_TRUE(r);
    ASSERT_NE(r->unresolved(), nullptr);
    EXPECT_EQ(*r->unresolved(),
              (VersionResolution::Unresolved{
                  "o WebApp pede o WebAgent 1.0.24, e nenhuma versão cadastrada atende", std::nullopt}));
}

// A failed save is the store error, and the new assignment stays in memory.
TEST_F(ResolveEnvironmentVersion, FailedSaveKeepsTheChangeInMemory) {
    std::ofstream(m_dir / "blocker") << "a file, not a folder";
    m_store.path = m_dir / "blocker" / "config.json";
    m_store.config.versions = {reference("only", "sem versão")};
    auto r = resolve_environment_version(m_store, "env", AgentRequirement::unstated());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().as<StoreError>(), nullptr);
    EXPECT_EQ(env().versionId, "only");
}

}  // namespace
}  // namespace morvane
