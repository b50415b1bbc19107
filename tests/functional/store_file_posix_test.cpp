#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "env_guard.hpp"
#include "launcher.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

size_t entries(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The data directory follows MORVANE_HOME, APPDATA, USERPROFILE, then the XDG rules.
TEST(StoreFile, DataDirRules) {
    struct Case {
        const char* name;
        std::optional<std::string> morvane, appdata, profile, xdg, home;
        fs::path expected;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"home exactly as set", "/data/m ", "/ad", unset, unset, "/h", "/data/m "},
        {"blank home ignored", " \t", "/ad", unset, unset, "/h", "/ad/Morvane"},
        {"non-Unicode home ignored", "/x\xff", "/ad", unset, unset, "/h", "/ad/Morvane"},
        {"blank appdata still counts", unset, "", "/u", unset, "/h", "Morvane"},
        {"user profile", unset, unset, "/u", unset, "/h", "/u/Morvane"},
        {"non-Unicode profile ignored", unset, unset, "/u\xfe", "/xdg", "/h", "/xdg/Morvane"},
        {"xdg data home", unset, unset, unset, "/xdg", "/h", "/xdg/Morvane"},
        {"relative xdg ignored", unset, unset, unset, "rel", "/h", "/h/.local/share/Morvane"},
        {"empty xdg ignored", unset, unset, unset, "", "/h", "/h/.local/share/Morvane"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("MORVANE_HOME", c.morvane);
        env.set("APPDATA", c.appdata);
        env.set("USERPROFILE", c.profile);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(data_dir(), c.expected) << c.name;
    }
}

// A first start without config.json gives the defaults and writes nothing.
TEST(StoreFile, MissingFileGivesDefaults) {
    ScratchDir dir;
    auto loaded = load_config(dir / "config.json");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->config, Config{});
    EXPECT_FALSE(loaded->warning);
    EXPECT_EQ(entries(dir.path()), 0u);
}

// An unparsable file is copied to config.corrupt-SECONDS.json, left in place, and the store
// starts from the defaults with a warning naming the copy.
TEST(StoreFile, UnparsableFileIsBackedUpWithWarning) {
    const std::string docs[] = {"", "\xEF\xBB\xBF{}", "{} x",
                                R"({"versions":[{"id":"a","label":"l","executable":"/e","port":70000}]})"};
    for (const auto& bytes : docs) {
        ScratchDir dir;
        const fs::path path = dir / "config.json";
        write_file(path, bytes);
        const int64_t before = unix_seconds();
        auto store = open_store_at(path, nullptr);
        const int64_t after = unix_seconds();
        ASSERT_TRUE(store.ok()) << bytes;
        EXPECT_EQ(store->config, Config{});
        EXPECT_EQ(read_file(path), bytes) << "the unparsable file stays untouched";

        std::optional<fs::path> backup;
        for (int64_t s = before; s <= after; ++s)
            if (fs::exists(dir / ("config.corrupt-" + std::to_string(s) + ".json")))
                backup = dir / ("config.corrupt-" + std::to_string(s) + ".json");
        ASSERT_TRUE(backup) << bytes;
        EXPECT_EQ(read_file(*backup), bytes);
        ASSERT_TRUE(store->warning);
        EXPECT_EQ(*store->warning,
                  "A configuração estava ilegível e foi reiniciada. Cópia do arquivo antigo em " +
                      backup->string() + ".");
    }
}

// Two parse failures within one second use the same backup name; the second replaces the first.
TEST(StoreFile, SecondBackupInSameSecondReplacesFirst) {
    ScratchDir dir;
    const fs::path path = dir / "config.json";
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int64_t before = unix_seconds();
        write_file(path, "first");
        ASSERT_TRUE(load_config(path).ok());
        write_file(path, "second");
        ASSERT_TRUE(load_config(path).ok());
        if (unix_seconds() != before) continue;  // crossed a second; try again
        EXPECT_EQ(read_file(dir / ("config.corrupt-" + std::to_string(before) + ".json")), "second");
        return;
    }
    GTEST_SKIP() << "could not stay within one second";
}

// Content that is not UTF-8 stops the start with the I/O error on the config path; nothing is copied.
TEST(StoreFile, NonUtf8StopsTheStart) {
    ScratchDir dir;
    const fs::path path = dir / "config.json";
    write_file(path, "{\"schema\":1,\"x\":\"\xC3\x28\"}");
    auto store = open_store_at(path, nullptr);
    ASSERT_FALSE(store.ok());
    const auto* inner = store.error().as<StoreError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->kind, StoreError::Kind::Io);
    EXPECT_EQ(inner->path, path);
    EXPECT_TRUE(store.error().text().starts_with("falha de I/O em " + path.string() + ": "));
    EXPECT_EQ(entries(dir.path()), 1u);
}

// A config path that cannot be read (a folder) is an I/O error, not a reset.
TEST(StoreFile, UnreadableFileIsAnError) {
    ScratchDir dir;
    fs::create_directory(dir / "config.json");
    auto loaded = load_config(dir / "config.json");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().path, dir / "config.json");
}

// When the backup cannot be made, the start fails with the backup path.
TEST(StoreFile, BackupImpossibleIsAnError) {
    ScratchDir dir;
    const fs::path path = dir / "config.json";
    write_file(path, "not json");
    const int64_t now = unix_seconds();
    for (int64_t s = now; s <= now + 3; ++s)
        fs::create_directories(dir / ("config.corrupt-" + std::to_string(s) + ".json") / "x");
    auto loaded = load_config(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, StoreError::Kind::Io);
    EXPECT_TRUE(loaded.error().path.filename().string().starts_with("config.corrupt-"));
}

// A save creates the folders, writes schema 1 and one final line feed, and leaves no temporary file.
TEST(StoreFile, SaveWritesPrettyFileAtomically) {
    ScratchDir dir;
    const fs::path path = dir / "a" / "b" / "config.json";
    Config c;
    c.schema = 9;
    c.versions.push_back(Version{"v", "sem versão", "/x/web-agent"});
    ASSERT_TRUE(save_config(path, c).ok());
    const std::string text = read_file(path);
    Config expected = c;
    expected.schema = 1;
    EXPECT_EQ(text, write_config_pretty(expected) + "\n");
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("sem versão"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "config.json.tmp"));
    EXPECT_EQ(entries(dir / "a" / "b"), 1u);

    auto back = load_config(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->config, expected);
}

// Each failing step of a save names its path, and the old config.json stays intact.
TEST(StoreFile, SaveFailuresKeepTheOldFile) {
    ScratchDir dir;
    write_file(dir / "file", "x");
    auto no_dir = save_config(dir / "file" / "config.json", Config{});
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().text(),
              "não foi possível garantir o diretório de configuração: " + (dir / "file").string());

    const fs::path path = dir / "config.json";
    ASSERT_TRUE(save_config(path, Config{}).ok());
    const std::string old = read_file(path);
    Config changed;
    changed.settings.killTimeoutMs = 1;

    fs::create_directories(dir / "config.json.tmp" / "x");
    auto tmp_fails = save_config(path, changed);
    ASSERT_FALSE(tmp_fails.ok());
    EXPECT_EQ(tmp_fails.error().path, dir / "config.json.tmp");
    EXPECT_EQ(read_file(path), old);
    fs::remove_all(dir / "config.json.tmp");

    ScratchDir other;
    const fs::path blocked = other / "config.json";
    fs::create_directories(blocked / "x");  // a non-empty folder cannot be replaced by a rename
    auto rename_fails = save_config(blocked, changed);
    ASSERT_FALSE(rename_fails.ok());
    EXPECT_EQ(rename_fails.error().path, blocked);
    EXPECT_TRUE(rename_fails.error().text().starts_with("falha de I/O em " + blocked.string() + ": "));
    EXPECT_TRUE(fs::exists(other / "config.json.tmp")) << "the temporary file is left for the next save";
}

// The store's path ends with config.json and its clock is in milliseconds.
TEST(StoreFile, StorePathAndClock) {
    ScratchDir dir;
    auto store = open_store_at(dir / "config.json", nullptr);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->path.filename(), "config.json");
    const uint64_t t = now_ms();
    EXPECT_GT(t, 1600000000000ULL);
    EXPECT_LE(uint64_t(unix_seconds()) * 1000 - 1000, t);
}

}  // namespace
}  // namespace morvane
