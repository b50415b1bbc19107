/*
 * Runs launch() through a table of machine states and compares the outcome, and the calls that
 * reached the simulated system, with what is expected. Each scenario gets a newly built World that
 * describes an agent ready to start; its setup changes that state, launch() runs once on it, and
 * its check reads both the result and what the simulation recorded. Setup, launch() and check
 * share that one World, so they have to run in this order. Warnings are matched as Portuguese
 * texts and, where several are listed, in order, so rewording or reordering them in the launcher
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "launcher.hpp"
#include "sim_system.hpp"

namespace morvane {
namespace {

using test::SimSystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used both as the version's executable and as the file World registers, so a process added with
// this path counts as an agent of the version being launched.
const std::filesystem::path kExe = "/agents/1.0.5/web-agent";
// The outer blanks and the existing query are deliberate: the expected addresses show the blanks
// trimmed and, for a port other than 21021, agent-port placed before x=1.
constexpr const char* kUrl = "  https://erp.example/webapp/?x=1  ";

struct World {
    SimSystem sim;
    Environment env;
    Version version;
    Settings settings;

    // Leaves version.port alone, so scenarios that do not set it expect 21021. Scenarios that wait
    // for a time-out lower startTimeoutMs themselves.
    World() {
        env.name = "Produção";
        env.url = kUrl;
        version.label = "1.0.5";
        version.executable = kExe;
        version.os = kThisOs;
        settings.startTimeoutMs = 2000;
        sim.files.insert(kExe);
    }
};

using Outcome = Result<ActivationReport, LaunchError>;

// A check returns void because the ASSERT macros need that; a failed ASSERT leaves only the check,
// and the loop in the test goes on.
struct Scenario {
    const char* name;
    std::function<void(World&)> setup;
    std::function<void(const Outcome&, const World&)> check;
};

const Scenario kScenarios[] = {
    {"missing executable stops everything",
     [](World& w) {
         // With the file gone, even a running agent with this very path must be left alone:
         // "exists" is the only call allowed, so nothing is stopped or started before the error.
         w.sim.files.clear();
         w.sim.add_process(7, "web-agent", kExe);
     },
     [](const Outcome& r, const World& w) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().kind, LaunchError::Kind::ExecutableNotFound);
         EXPECT_EQ(r.error().text(), "o executável não foi encontrado: /agents/1.0.5/web-agent");
         EXPECT_THAT(w.sim.calls, ElementsAre("exists"));
     }},
    {"a lone listening agent of this version is reused",
     [](World& w) {
         // Differs from kExe in case and by a trailing slash, yet has to be recognised as the same
         // executable; otherwise this agent would be stopped instead of reused.
         w.sim.add_process(7, "web-agent", "/AGENTS/1.0.5/web-agent/");
         w.sim.add_process(8, "bash", std::nullopt);
         w.sim.listeners[21021] = 7;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_TRUE(r->alreadyRunning);
         EXPECT_THAT(r->killed, IsEmpty());
         EXPECT_EQ(r->startedPid, std::nullopt);
         EXPECT_EQ(w.sim.count("spawn_agent"), 0u);
         EXPECT_EQ(w.sim.count("terminate"), 0u);
         EXPECT_TRUE(r->browserOpened);
         // Port 21021 adds no agent-port piece, so the address is only trimmed.
         EXPECT_EQ(r->openedUrl, "https://erp.example/webapp/?x=1");
         EXPECT_EQ(r->browserRoute, BrowserRoute::Configured);
         EXPECT_THAT(r->warnings, IsEmpty());
     }},
    {"a lone agent that does not listen is stopped and started again",
     [](World& w) { w.sim.add_process(7, "web-agent", kExe); },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_FALSE(r->alreadyRunning);
         EXPECT_THAT(r->killed, ElementsAre(7));
         EXPECT_EQ(r->startedPid, 5000u);
         ASSERT_EQ(w.sim.spawned.size(), 1u);
         EXPECT_EQ(w.sim.spawned[0], (LaunchCommand{kExe, {"--tray", "--port", "21021"}}));
         EXPECT_TRUE(r->browserOpened);
     }},
    {"two agents of this version are both stopped, ascending",
     [](World& w) {
         w.sim.add_process(12, "web-agent", kExe);
         // Added after pid 12 but with a lower pid and another spelling of the name, so the
         // expected order 9, 12 cannot come from insertion order.
         w.sim.add_process(9, "WebAgent.exe", kExe);
         w.sim.listeners[21021] = 12;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         // The outer matcher counts calls and the inner one pids: both agents go into a single
         // terminate call.
         EXPECT_THAT(w.sim.terminated, ElementsAre(ElementsAre(9, 12)));
         EXPECT_THAT(r->killed, ElementsAre(9, 12));
         EXPECT_EQ(r->startedPid, 5000u);
         EXPECT_THAT(r->warnings, IsEmpty());
     }},
    {"with automatic stopping off nothing is stopped and a new agent starts",
     [](World& w) {
         w.settings.killOthers = false;
         // Picks a system other than the current one wherever the test runs: Linux on macOS, macOS
         // anywhere else. That is what brings up the first warning.
         w.version.os = kThisOs == Os::Macos ? Os::Linux : Os::Macos;
         w.sim.add_process(7, "web-agent", kExe);
         // A listening agent of this version would be reused with stopping on; here a second one
         // is started and the occupied port is only warned about.
         w.sim.listeners[21021] = 7;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(w.sim.count("terminate"), 0u);
         EXPECT_EQ(w.sim.count("spawn_agent"), 1u);
         const std::string os(os_name(w.version.os));
         EXPECT_THAT(r->warnings,
                     ElementsAre("a versão 1.0.5 está cadastrada para " + os + ", não para esta máquina",
                                 "encerramento automático desativado nas configurações",
                                 "a porta 21021 já está ocupada por outro processo; o WebAgent novo pode não "
                                 "conseguir ouvir nela"));
     }},
    {"a port held by another program is warned about", [](World& w) { w.sim.listeners[21021] = 0; },
     [](const Outcome& r, const World&) {
         ASSERT_TRUE(r.ok());
         EXPECT_THAT(r->warnings,
                     ElementsAre("a porta 21021 já está ocupada por outro processo; o WebAgent novo "
                                 "pode não conseguir ouvir nela"));
         // An occupied port does not hold back the start; it adds a warning and the launch carries
         // on.
         EXPECT_EQ(r->startedPid, 5000u);
     }},
    {"a stopped agent's port let go a moment after it ended is no warning",
     [](World& w) {
         w.sim.add_process(7, "web-agent", "/agents/0.9/web-agent");
         w.sim.listeners[21021] = 7;
         // The port outlasts the process by a check, so launch() has to look again before it
         // reports the port as occupied.
         w.sim.release_after_checks = 1;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_THAT(r->killed, ElementsAre(7));
         EXPECT_THAT(r->warnings, IsEmpty());
         EXPECT_EQ(r->startedPid, 5000u);
         EXPECT_TRUE(r->browserOpened);
         EXPECT_EQ(w.sim.count("spawn_agent"), 1u);
     }},
    {"a port another program holds after the stop is warned about",
     [](World& w) {
         w.sim.add_process(7, "web-agent", "/agents/0.9/web-agent");
         // Pid 0 belongs to no process added here, while the agent holds 21022. Stopping pid 7
         // therefore cannot free 21021, and the warning has to remain after the stop.
         w.sim.listeners[21021] = 0;
         w.sim.listeners[21022] = 7;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_THAT(r->killed, ElementsAre(7));
         EXPECT_THAT(r->warnings,
                     ElementsAre("a porta 21021 já está ocupada por outro processo; o WebAgent novo "
                                 "pode não conseguir ouvir nela"));
         EXPECT_EQ(w.sim.count("spawn_agent"), 1u);
     }},
    {"agents that outlive the stop are warned about and not counted as killed",
     [](World& w) {
         w.sim.add_process(11, "web-agent", "/other/web-agent");
         w.sim.add_process(3, "webagent", std::nullopt);
         w.sim.add_process(12, "web_agent", std::nullopt);
         // Listed as 12, 11 while the warning names 11, 12, so the text must be sorted. Only pid 3
         // ends and may appear in killed.
         w.sim.unkillable = {12, 11};
     },
     [](const Outcome& r, const World&) {
         ASSERT_TRUE(r.ok());
         EXPECT_THAT(r->killed, ElementsAre(3));
         EXPECT_THAT(r->warnings,
                     ElementsAre("não consegui encerrar o PID 11, 12 a tempo; ele pode disputar a porta"));
     }},
    {"an agent that never listens times out and the page stays closed",
     [](World& w) {
         w.sim.started_listens = false;
         w.settings.startTimeoutMs = 200;
     },
     [](const Outcome& r, const World& w) {
         // Running out of time is a warning, not an error: the agent was started, so its pid is
         // still reported.
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->startedPid, 5000u);
         EXPECT_FALSE(r->browserOpened);
         EXPECT_EQ(r->openedUrl, std::nullopt);
         EXPECT_EQ(r->browserRoute, std::nullopt);
         EXPECT_EQ(w.sim.count("open_url"), 0u);
         EXPECT_THAT(r->warnings, ElementsAre("o WebAgent 1.0.5 não respondeu na porta 21021 dentro do tempo "
                                              "esperado; a página não foi aberta para não pedir instalação"));
         EXPECT_GE(r->elapsedMs, 200u);
     }},
    {"a busy port without the agent's own process is not readiness",
     [](World& w) {
         w.sim.listeners[21021] = 0;
         // Port 21021 is busy from the outset and the new process does not show its executable, so
         // nothing ties the listener to the agent and the wait must run out.
         w.sim.started_shows_exe = false;
         w.settings.startTimeoutMs = 200;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_FALSE(r->browserOpened);
         EXPECT_EQ(w.sim.count("open_url"), 0u);
         // The first warning is about the occupied port and the second about the time-out;
         // asserting the size keeps the index below in range.
         ASSERT_EQ(r->warnings.size(), 2u);
         EXPECT_EQ(r->warnings[1],
                   "o WebAgent 1.0.5 não respondeu na porta 21021 dentro do tempo esperado; a "
                   "página não foi aberta para não pedir instalação");
     }},
    {"text written at start stops the new agent and is explained",
     [](World& w) { w.sim.early_text = "Error: listen EADDRINUSE :::21021 Press any key to continue . . ."; },
     [](const Outcome& r, const World& w) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().kind, LaunchError::Kind::EarlyExit);
         EXPECT_EQ(r.error().text(),
                   "O WebAgent 1.0.5 não conseguiu ouvir na porta: outro programa (talvez outro "
                   "WebAgent) já está usando. Feche-o ou troque a porta da versão.");
         // The process just started, pid 5000, is the one stopped, so the failed launch does not
         // leave it waiting for a key press.
         EXPECT_THAT(w.sim.terminated, ElementsAre(ElementsAre(5000)));
         EXPECT_EQ(w.sim.count("open_url"), 0u);
     }},
    {"a failed start is the error, after the others were stopped",
     [](World& w) {
         w.sim.add_process(7, "web-agent", "/x/web-agent");
         w.sim.spawn_error = LaunchError{LaunchError::Kind::Spawn, "/agents/1.0.5/web-agent --tray: denied"};
     },
     [](const Outcome& r, const World& w) {
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error().text(), "falha ao iniciar o WebAgent: /agents/1.0.5/web-agent --tray: denied");
         // Pid 7 was stopped before the start was tried, so a failed start still leaves that stop
         // on record.
         EXPECT_THAT(w.sim.terminated, ElementsAre(ElementsAre(7)));
     }},
    {"a browser that cannot start becomes a warning",
     [](World& w) {
         // The detail "x" must not reach the user: the warning is a fixed text, and the launch
         // still succeeds because the agent itself is running.
         w.sim.browser_error = LaunchError{LaunchError::Kind::Browser, "x"};
     },
     [](const Outcome& r, const World&) {
         ASSERT_TRUE(r.ok());
         EXPECT_FALSE(r->browserOpened);
         EXPECT_EQ(r->browserRoute, std::nullopt);
         EXPECT_EQ(r->openedUrl, std::nullopt);
         EXPECT_THAT(r->warnings, ElementsAre("não consegui abrir o navegador; abra a URL manualmente"));
     }},
    {"another port goes into the address and the configured browser is passed on",
     [](World& w) {
         w.version.port = 22001;
         w.settings.browserPath = "/usr/bin/firefox";
         w.sim.route = BrowserRoute::Tab;
         // The agent starts listening only after several checks, so a launch that looked once
         // would not open the page.
         w.sim.listen_after_checks = 4;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->port, 22001);
         EXPECT_EQ(r->openedUrl, "https://erp.example/webapp/?agent-port=22001&x=1");
         // The route is the one the simulated system gave back, carried unchanged into the report.
         EXPECT_EQ(r->browserRoute, BrowserRoute::Tab);
         ASSERT_EQ(w.sim.opened.size(), 1u);
         EXPECT_EQ(w.sim.opened[0].second, std::filesystem::path("/usr/bin/firefox"));
         EXPECT_EQ(w.sim.spawned[0].args.back(), "22001");
     }},
    {"time-outs too long to count are waited out, not cut short",
     [](World& w) {
         w.sim.add_process(7, "web-agent", "/x/web-agent");
         // This count does not fit a signed 64-bit duration: converted directly, UINT64_MAX
         // becomes -1 ms, a deadline already past.
         w.settings.killTimeoutMs = UINT64_MAX;
         w.settings.startTimeoutMs = UINT64_MAX;
         // Makes a shortened wait visible: if the start time-out collapsed to nothing, the page
         // would stay closed and a warning would appear.
         w.sim.listen_after_checks = 3;
     },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_TRUE(r->browserOpened);
         EXPECT_THAT(r->warnings, IsEmpty());
         ASSERT_EQ(w.sim.terminate_timeouts.size(), 1u);
         // Asks for at least a year rather than an exact value, which leaves the launcher free to
         // choose its upper limit.
         EXPECT_GE(w.sim.terminate_timeouts[0], std::chrono::hours(24 * 365));
     }},
    {"with browser opening off nothing is opened", [](World& w) { w.settings.openBrowser = false; },
     [](const Outcome& r, const World& w) {
         ASSERT_TRUE(r.ok());
         EXPECT_FALSE(r->browserOpened);
         EXPECT_EQ(w.sim.count("open_url"), 0u);
         // Unlike a time-out, a page left closed by the user's own setting is not worth a warning.
         EXPECT_THAT(r->warnings, IsEmpty());
     }},
};

// Each scenario of the launch sequence against a simulated machine.
TEST(Launch, Scenarios) {
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        // Built inside the loop so that processes, listeners and recorded calls from one scenario
        // cannot leak into the next.
        World w;
        s.setup(w);
        const auto result = launch(w.sim, w.env, w.version, w.settings);
        s.check(result, w);
        // Scenarios that expect an error have no report to read, and a failed ASSERT in check does
        // not end this loop body, so the result is tested again here.
        if (result.ok()) {
            EXPECT_EQ(result->environment, "Produção");
            EXPECT_EQ(result->version, "1.0.5");
        }
    }
}

}  // namespace
}  // namespace morvane
