// What a killed run leaves behind: its unpacking tool ends with it, and the next start removes
// its staging folder and its cut-off download before any command runs, but never the work of a
// run that is still going.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "library.hpp"
#include "piped_child.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_file;

std::vector<fs::path> staging_folders(const fs::path& library) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".importando-")) out.push_back(it->path());
    return out;
}

std::size_t entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Running and not a zombie.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <class F>
bool within(std::chrono::seconds limit, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An import killed while its tool unpacks takes the tool with it; the staging folder it leaves,
// like a download cut off by a kill, is gone once the program has started again.
TEST(Leftovers, KilledImportIsClearedByTheNextStart) {
    ScratchDir home, tools, src;
    const fs::path library = home / "webagent";
    const fs::path pid_file = tools / "tool.pid";
    // A stand-in dpkg-deb that says who it is and then waits for ever.
    write_file(tools / "dpkg-deb",
               "#!/bin/sh\necho $$ > \"$MORVANE_TOOL_PID.part\"\n"
               "mv \"$MORVANE_TOOL_PID.part\" \"$MORVANE_TOOL_PID\"\nexec sleep 600\n");
    ::chmod((tools / "dpkg-deb").c_str(), 0755);
    write_file(src / "agent.deb", "not really a package");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("PATH=")) env_text.emplace_back(*e);
    env_text.push_back("PATH=" + tools.path().string() + ":" + std::getenv("PATH"));
    env_text.push_back("MORVANE_TOOL_PID=" + pid_file.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto importer = testing::spawn_piped(
        {std::string(MORVANE_BIN_DIR) + "/library-importer", (src / "agent.deb").string(), library.string()},
        envp.data());
    ASSERT_GT(importer.pid, 0);
    const bool started = within(std::chrono::seconds(20), [&] { return fs::exists(pid_file); });
    pid_t tool = 0;
    if (started) std::ifstream(pid_file) >> tool;
    EXPECT_EQ(staging_folders(library).size(), 1u);
    ::kill(importer.pid, SIGKILL);
    ::waitpid(importer.pid, nullptr, 0);
    ::close(importer.out);
    ASSERT_TRUE(started) << "the stand-in tool never ran";
    ASSERT_GT(tool, 0);
    const bool tool_ended = within(std::chrono::seconds(10), [&] { return !alive(tool); });
    if (!tool_ended) ::kill(tool, SIGKILL);
    EXPECT_TRUE(tool_ended) << "the unpacking tool outlived the killed import";

    write_file(home / "downloads" / "web-agent-1.0.24.msi", std::string(4096, 'p'));
    ASSERT_EQ(staging_folders(library).size(), 1u);
    testing::EnvGuard env;
    env.set("MORVANE_HOME", home.path().string());
    {
        testing::FakeHost host;
        auto setup = setup_app(host);
        ASSERT_TRUE(setup) << setup.error();
        EXPECT_TRUE(staging_folders(library).empty());
        EXPECT_EQ(entries(home / "downloads"), 0u);
        shutdown_app(host);
    }
}

// Work that a running import or download claims is not taken for a leftover.
TEST(Leftovers, ClaimedWorkIsKept) {
    ScratchDir home;
    const fs::path library = home / "webagent";
    const fs::path staging = library / ".importando-1";
    const fs::path download = home / "downloads" / "agent.msi";
    write_file(staging / "web-agent", "half");
    write_file(download, "half");
    write_file(library / "1.0.24" / "web-agent", "kept");
    {
        auto staging_claim = claim_work(staging, ClaimWait::NoWait);
        auto download_claim = claim_work(download, ClaimWait::NoWait);
        ASSERT_TRUE(staging_claim && download_claim);
        remove_stale_work(library, home / "downloads");
        EXPECT_TRUE(fs::exists(staging / "web-agent"));
        EXPECT_TRUE(fs::exists(download));
    }
    remove_stale_work(library, home / "downloads");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(fs::exists(library / "1.0.24" / "web-agent"));
}

}  // namespace
}  // namespace morvane
