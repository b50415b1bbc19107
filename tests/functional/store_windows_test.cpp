// The config store on Windows: the data directory from the environment as Windows keeps it
// (UTF-16), and config.json replaced in one step by MoveFileExW.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "env_guard.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

fs::path u8(const char* text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text)));
}

// MORVANE_HOME when it is not blank, exactly as set; else APPDATA, else USERPROFILE, each with
// "Morvane"; else C:\Morvane. Names beyond ASCII arrive intact.
TEST(WindowsDataDir, FollowsTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> home, appdata, profile;
        fs::path expected;
    };
    const Case cases[] = {
        {"MORVANE_HOME first", "D:\\Dados\\Morvane", "C:\\AppData", "C:\\Users\\u", u8("D:\\Dados\\Morvane")},
        {"MORVANE_HOME kept with its trailing space", "D:\\m ", "C:\\AppData", std::nullopt, u8("D:\\m ")},
        {"blank MORVANE_HOME ignored", " \t", "C:\\AppData", std::nullopt, u8("C:\\AppData") / "Morvane"},
        {"empty MORVANE_HOME ignored", "", "C:\\AppData", std::nullopt, u8("C:\\AppData") / "Morvane"},
        {"APPDATA beyond ASCII", std::nullopt, "C:\\Users\\João\\AppData\\Roaming", "C:\\Users\\x",
         u8("C:\\Users\\João\\AppData\\Roaming") / "Morvane"},
        {"USERPROFILE without APPDATA", std::nullopt, std::nullopt, "C:\\Users\\Conceição",
         u8("C:\\Users\\Conceição") / "Morvane"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, u8("C:\\") / "Morvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EnvGuard env;
        env.set("MORVANE_HOME", c.home);
        env.set("APPDATA", c.appdata);
        env.set("USERPROFILE", c.profile);
        EXPECT_EQ(data_dir(), c.expected) << data_dir().string();
    }
}

// A variable holding an unpaired surrogate has no Unicode form and counts as unset.
TEST(WindowsDataDir, InvalidUnicodeCountsAsUnset) {
    testing::EnvGuard env;
    env.set("MORVANE_HOME", std::nullopt);
    env.set("USERPROFILE", "C:\\Users\\u");
    env.set("APPDATA", "placeholder");
    const wchar_t bad[] = {L'C', L':', L'\\', 0xD800, L'x', 0};
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", bad));
    EXPECT_EQ(data_dir(), u8("C:\\Users\\u") / "Morvane");
}

Config sample(const std::string& name) {
    Config c;
    Environment e;
    e.id = "e1";
    e.name = name;
    e.url = "http://127.0.0.1/";
    c.environments.push_back(e);
    return c;
}

// Each save replaces the whole file in one step, over an existing one, with nothing left behind,
// and reads back as it was written.
TEST(WindowsConfigFile, SaveReplacesAndLoadsBack) {
    ScratchDir dir;
    const fs::path path = dir / u8("Configuração") / "config.json";
    ASSERT_TRUE(save_config(path, sample("primeiro")).ok());
    ASSERT_TRUE(save_config(path, sample("Produção")).ok());
    auto loaded = load_config(path);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->config.environments.size(), 1u);
    EXPECT_EQ(loaded->config.environments[0].name, "Produção");
    EXPECT_FALSE(loaded->warning.has_value());
    EXPECT_FALSE(fs::exists(path.parent_path() / "config.json.tmp"));
    const std::string text = testing::read_file(path);
    EXPECT_TRUE(text.ends_with("}\n")) << "one line feed, no carriage return";
}

// A config.json the rename may not replace (another program holds it open without letting it be
// deleted) fails the save with the config path; the old file stays whole, and the temporary file
// stays for the next save.
TEST(WindowsConfigFile, RefusedReplaceKeepsTheOldFile) {
    ScratchDir dir;
    const fs::path path = dir / "config.json";
    ASSERT_TRUE(save_config(path, sample("antigo")).ok());
    const std::string before = testing::read_file(path);
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const auto saved = save_config(path, sample("novo"));
    CloseHandle(holder);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(saved.error().path, path);
    EXPECT_EQ(testing::read_file(path), before);
    EXPECT_TRUE(fs::exists(dir / "config.json.tmp"));
    ASSERT_TRUE(save_config(path, sample("novo")).ok());
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

}  // namespace
}  // namespace morvane
