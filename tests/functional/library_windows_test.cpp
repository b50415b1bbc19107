// The library's Windows tools with real programs: the PowerShell version query, msiexec's
// administrative install and tar.exe. Where Wine lacks one, the test says so and skips.
#include <gtest/gtest.h>

#include "library.hpp"
#include "windows_agents.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

class WindowsLibrary : public test::AgentFolder {};

// The version resource of an executable without package.json is read through PowerShell.
TEST_F(WindowsLibrary, VersionResourceThroughPowerShell) {
    if (!run_version_query("Write-Output '1.2.3'")) {
        if (test::wine_version())
            GTEST_SKIP() << "Wine " << test::wine_version()
                         << " ships powershell.exe as a stub that runs no command";
        FAIL() << "PowerShell answered nothing";
    }
    const fs::path exe = make_agent("v", "exit");
    EXPECT_EQ(probe_agent_version(exe), (AgentVersion{1, 0, 24}));
}

// A .msi is unpacked by msiexec's administrative install and lands in its version's folder.
TEST_F(WindowsLibrary, MsiThroughMsiexec) {
    const fs::path msi = fs::path(MORVANE_BIN_DIR) / "web-agent-setup.msi";
    if (!fs::exists(msi)) GTEST_SKIP() << "the build made no .msi (wixl missing)";
    const fs::path library = root / "home" / "webagent";
    const auto imported = import_to_library(msi, library);
    if (!imported && test::wine_version())
        GTEST_SKIP() << "Wine " << test::wine_version() << "'s msiexec does no administrative install ("
                     << imported.error().text() << ")";
    ASSERT_TRUE(imported.ok()) << imported.error().text();
    EXPECT_EQ(imported->detected, "1.0.24");
    EXPECT_FALSE(imported->reused);
    EXPECT_TRUE(test::inside(imported->executable, library / "1.0.24"));
    EXPECT_TRUE(fs::is_regular_file(imported->executable));
}

// A .zip is unpacked by the system's tar.exe.
TEST_F(WindowsLibrary, ZipThroughTar) {
    const fs::path tar = tar_program();
    if (!tar.has_parent_path()) {
        if (test::wine_version())
            GTEST_SKIP() << "Wine " << test::wine_version() << " has no System32\\tar.exe";
        FAIL() << "no tar.exe in the system folder";
    }
    const fs::path exe = make_agent("zip-src/web-agent-1.0.24", "exit");
    const fs::path zip = root / "agent.zip";
    ASSERT_TRUE(
        run_tool(
            kZipLabel,
            ToolCommand{{{tar, {"-a", "-cf", zip.string(), "-C", (root / "zip-src").string(), "."}}}, {}})
            .ok());
    const auto imported = import_to_library(zip, root / "home" / "webagent");
    ASSERT_TRUE(imported.ok()) << imported.error().text();
    EXPECT_EQ(imported->detected, "1.0.24");
    (void)exe;
}

}  // namespace
}  // namespace morvane
