#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent_fixture.hpp"
#include "launcher.hpp"
#include "winproc.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::FolderScopedSystem;
using test::free_port;
using test::reaped;
using test::running;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RealLaunch : public test::AgentFolder {
protected:
    Environment env;
    Settings settings;

    void SetUp() override {
        test::AgentFolder::SetUp();
        env.name = "Homologação";
        env.url = " http://127.0.0.1:1/webapp/?lang=pt#inicio ";
        // A browser that only records what it was asked to open. Its name is this process's
        // own: a running program of the same name, a test beside this one, would make the
        // launch choose a new tab of it.
        const fs::path browser = root / "browser" / ("browser-" + std::to_string(::getpid()));
        fs::create_directories(browser.parent_path());
        std::ofstream(browser) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\n"
                                  "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                                  "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n";
        ::chmod(browser.c_str(), 0755);
        settings.browserPath = browser;
        // Unique names: only this test's agents may be stopped.
        settings.agentProcessNames = {"agent-under-test"};
        settings.startTimeoutMs = 15000;
    }

    Version version_at(const fs::path& exe, std::optional<uint16_t> port) {
        Version v;
        v.label = "1.1.0";
        v.executable = exe;
        v.os = kThisOs;
        v.port = port;
        return v;
    }

    std::string opened_args() {
        std::ifstream in(root / "browser" / "opened");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    uint32_t start_hidden(const fs::path& exe, uint16_t port) {
        auto pid = create_hidden_process(exe, {"--tray", "--port", std::to_string(port)}, exe.parent_path());
        EXPECT_TRUE(pid.ok());
        return pid.ok() ? pid.value() : 0;
    }
};

// A running agent is stopped, the version's agent starts on its port, is waited for, and the
// address with its port is handed to the configured browser.
TEST_F(RealLaunch, StopsTheOldAgentStartsTheNewAndOpensTheBrowser) {
    FolderScopedSystem real(root);
    const uint16_t old_port = free_port();
    const uint32_t old_pid = start_hidden(make_agent("old", "listen", "agent-under-test"), old_port);
    ASSERT_TRUE(eventually([&] { return real.port_busy(old_port); }));

    const uint16_t port = free_port();
    const fs::path exe = make_agent("new", "slow", "agent-under-test");
    auto report = launch(real, env, version_at(exe, port), settings);

    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_THAT(report->killed, ElementsAre(old_pid));
    EXPECT_FALSE(running(old_pid));
    EXPECT_TRUE(eventually([&] { return reaped(old_pid); })) << "state " << test::process_state(old_pid);
    ASSERT_TRUE(report->startedPid);
    EXPECT_TRUE(running(*report->startedPid));
    EXPECT_TRUE(real.port_busy(port));
    EXPECT_FALSE(report->alreadyRunning);
    EXPECT_TRUE(report->browserOpened);
    EXPECT_EQ(report->browserRoute, BrowserRoute::Configured);
    const std::string url =
        "http://127.0.0.1:1/webapp/?agent-port=" + std::to_string(port) + "&lang=pt#inicio";
    EXPECT_EQ(report->openedUrl, url);
    EXPECT_THAT(report->warnings, IsEmpty());
    EXPECT_LT(report->elapsedMs, settings.startTimeoutMs);
    EXPECT_TRUE(eventually([&] { return !opened_args().empty(); }));
    EXPECT_EQ(opened_args(), url + "\n");
    // The browser this program started is collected once it ends, not left as a zombie.
    std::ifstream pid_file(root / "browser" / "pid");
    uint32_t browser_pid = 0;
    ASSERT_TRUE(pid_file >> browser_pid);
    EXPECT_TRUE(eventually([&] { return reaped(browser_pid); }))
        << "state " << test::process_state(browser_pid);

    // Launching again finds it running and listening, and only opens the page.
    auto again = launch(real, env, version_at(exe, port), settings);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->alreadyRunning);
    EXPECT_EQ(again->startedPid, std::nullopt);
    EXPECT_TRUE(running(*report->startedPid));
}

// An agent that writes an error as it starts is stopped again and its text explained; one that
// writes it and ends is explained at once too, not after the start time-out.
TEST_F(RealLaunch, AgentThatWritesAnErrorIsStoppedAndExplained) {
    FolderScopedSystem real(root);
    for (const char* mode : {"error", "error-exit"}) {
        SCOPED_TRACE(mode);
        const fs::path exe = make_agent(mode, mode, "agent-under-test");
        auto report = launch(real, env, version_at(exe, free_port()), settings);
        ASSERT_FALSE(report.ok()) << (report.ok() ? report->warnings.front() : "");
        EXPECT_EQ(report.error().kind, LaunchError::Kind::EarlyExit);
        EXPECT_EQ(report.error().text(),
                  "O WebAgent 1.1.0 não conseguiu ouvir na porta: outro programa (talvez outro "
                  "WebAgent) já está usando. Feche-o ou troque a porta da versão.");
        EXPECT_THAT(real.processes(), IsEmpty());
        EXPECT_FALSE(fs::exists(root / "browser" / "opened"));
    }
}

// An executable that is missing, a folder or not executable gives the launch error at once.
TEST_F(RealLaunch, BadExecutables) {
    FolderScopedSystem real(root);
    const fs::path folder = root / "folder" / "agent-under-test";
    fs::create_directories(folder);
    const fs::path plain = make_agent("plain", "listen", "agent-under-test");
    ::chmod(plain.c_str(), 0644);
    const uint16_t port = free_port();

    for (const fs::path& missing : {root / "missing" / "agent-under-test", folder}) {
        auto r = launch(real, env, version_at(missing, port), settings);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "o executável não foi encontrado: " + missing.string());
    }
    auto r = launch(real, env, version_at(plain, port), settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "falha ao iniciar o WebAgent: " + plain.string() + " --tray --port " +
                                    std::to_string(port) + ": Permission denied");
}

// A browser that cannot be started leaves the agent running and becomes a warning.
TEST_F(RealLaunch, BrowserThatCannotStart) {
    FolderScopedSystem real(root);
    ::chmod(settings.browserPath->c_str(), 0644);
    const uint16_t port = free_port();
    auto report =
        launch(real, env, version_at(make_agent("a", "listen", "agent-under-test"), port), settings);
    ASSERT_TRUE(report.ok());
    EXPECT_FALSE(report->browserOpened);
    EXPECT_EQ(report->browserRoute, std::nullopt);
    EXPECT_THAT(report->warnings, ElementsAre("não consegui abrir o navegador; abra a URL manualmente"));
    EXPECT_TRUE(report->startedPid && running(*report->startedPid));
}

}  // namespace
}  // namespace morvane
