// The launch sequence end to end on Windows, with the real system operations and the stand-in
// agent built for Windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows_agents.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::running;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WindowsLaunch : public test::AgentFolder {
protected:
    Environment env;
    Settings settings;
    fs::path browser;

    void SetUp() override {
        test::AgentFolder::SetUp();
        env.name = "Homologação";
        env.url = " http://127.0.0.1:1/webapp/?lang=pt#inicio ";
        // A browser that only records what it was asked to open.
        browser = make_agent("browser", "record", "test-browser.exe");
        settings.browserPath = browser;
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

    std::string opened_args() { return test::read_text(browser.parent_path() / "agent-args"); }
};

// A running agent is stopped, the version's agent starts hidden on its port, is waited for, and
// the address with its port is handed to the configured browser; a second launch finds it.
TEST_F(WindowsLaunch, StopsTheOldStartsTheNewAndOpensTheBrowser) {
    test::FolderScopedSystem real(root);
    const uint16_t old_port = test::free_port();
    const uint32_t old_pid = start_hidden(make_agent("old", "listen"), old_port);
    ASSERT_TRUE(eventually([&] { return real.port_busy(old_port); }));

    const uint16_t port = test::free_port();
    const fs::path exe = make_agent("new", "slow");
    auto report = launch(real, env, version_at(exe, port), settings);

    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_THAT(report->killed, ElementsAre(old_pid));
    EXPECT_FALSE(running(old_pid));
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
    EXPECT_TRUE(eventually([&] { return !opened_args().empty(); }));
    EXPECT_EQ(opened_args(), url + "\n");

    auto again = launch(real, env, version_at(exe, port), settings);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(again->alreadyRunning);
    EXPECT_EQ(again->startedPid, std::nullopt);
    EXPECT_THAT(again->killed, IsEmpty());
    EXPECT_TRUE(running(*report->startedPid));
}

// A program that keeps the port through the stop of the other agents is still warned about.
TEST_F(WindowsLaunch, PortHeldByAnotherProgramThroughTheStop) {
    test::FolderScopedSystem real(root);
    const uint16_t old_port = test::free_port();
    const uint32_t old_pid = start_hidden(make_agent("old", "listen"), old_port);
    ASSERT_TRUE(eventually([&] { return real.port_busy(old_port); }));
    // Another program on the new port, by a name and in a folder no WebAgent has, so nothing
    // stops it.
    const uint16_t port = test::free_port();
    start_hidden(make_agent("other", "listen", "other-server.exe"), port);
    ASSERT_TRUE(eventually([&] { return real.port_busy(port); }));

    settings.openBrowser = false;
    auto report = launch(real, env, version_at(make_agent("new", "never"), port), settings);
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_THAT(report->killed, ElementsAre(old_pid));
    EXPECT_THAT(report->warnings, ElementsAre("a porta " + std::to_string(port) +
                                              " já está ocupada por outro processo; o WebAgent novo pode não "
                                              "conseguir ouvir nela"));
}

// An agent that never listens is left running with the time-out warning, and no page is opened.
TEST_F(WindowsLaunch, AgentThatNeverListens) {
    test::FolderScopedSystem real(root);
    settings.startTimeoutMs = 1500;
    const uint16_t port = test::free_port();
    auto report = launch(real, env, version_at(make_agent("mute", "never"), port), settings);
    ASSERT_TRUE(report.ok()) << report.error().text();
    ASSERT_TRUE(report->startedPid);
    EXPECT_TRUE(running(*report->startedPid));
    EXPECT_FALSE(report->browserOpened);
    EXPECT_EQ(report->openedUrl, std::nullopt);
    EXPECT_THAT(report->warnings,
                ElementsAre("o WebAgent 1.1.0 não respondeu na porta " + std::to_string(port) +
                            " dentro do tempo esperado; a página não foi aberta para não pedir instalação"));
}

// A start the system refuses (a file that is no program) is the Spawn error with the command.
TEST_F(WindowsLaunch, StartTheSystemRefuses) {
    test::FolderScopedSystem real(root);
    const fs::path fake = root / "fake" / "web-agent.exe";
    fs::create_directories(fake.parent_path());
    std::ofstream(fake) << "not a program";
    auto report = launch(real, env, version_at(fake, 21999), settings);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind, LaunchError::Kind::Spawn);
    EXPECT_THAT(report.error().text(), ::testing::HasSubstr("web-agent.exe --tray --port 21999: "));
}

}  // namespace
}  // namespace morvane
