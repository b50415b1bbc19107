#include "activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent_fixture.hpp"
#include "app.hpp"
#include "env_guard.hpp"
#include "fake_host.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"
#include "sim_system.hpp"
#include "webapp_server.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInstaller = "web-agent-1.1.4.deb";

// The simulated machine, but with the files on the disk: the activation stores real copies in
// the library before it launches one.
class SimOnDisk final : public test::SimSystem {
public:
    bool exists(const fs::path& path) override {
        calls.emplace_back("exists");
        return fs::exists(path);
    }
};

// Where an activation runs its launch: the store's simulated machine, or the real one for the
// tests that start an agent on a port of their own.
enum class Machine { Simulated, Real };

// Holds the installer's body at its first piece until released.
class Gate {
public:
    void hold(uint64_t offset) {
        if (offset != 0) return;
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_cv.notify_all();
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; })) m_timed_out = true;
    }
    bool reached() {
        std::lock_guard lock(m_mutex);
        return m_reached;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    // Whether the hold has let go: opened, or its 30 s ran out.
    bool opened() {
        std::lock_guard lock(m_mutex);
        return m_open || m_timed_out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_reached = false;
    bool m_open = false;
    bool m_timed_out = false;
};

// An environment without a version whose WebApp, on loopback, offers a .deb of the test
// WebAgent for this platform; the real back end, and either the simulated machine or the real
// agent with a recording browser.
class Activation : public test::AgentFolder {
protected:
    void SetUp() override {
        test::AgentFolder::SetUp();
        env.set("XDG_DATA_HOME", (root / "xdg").string());
        env.set("HOME", (root / "user").string());

        const fs::path payload = root / "payload";
        fs::create_directories(payload);
        fs::copy_file(test::kAgentBinary, payload / "web-agent");
        fixtures::write_file(payload / "package.json", fixtures::package_json("1.1.4"));
        fixtures::write_file(payload / "agent-mode", "listen\n");
        deb = fixtures::build_deb(root / "work", payload, root / kInstaller);
        md5 = file_md5_hex(deb).value();

        browser = root / "browser" / "test-browser";
        fixtures::write_file(browser,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                             "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n",
                             true);
        config.settings.browserPath = browser;
        // The launch sees the whole machine, where any program under a "web-agent" path counts
        // as a WebAgent: stopping others would stop the agents of tests running beside this one.
        config.settings.killOthers = false;
        Environment e;
        e.id = "e1";
        e.name = "Homologação";
        e.url = " " + server.page_url() + "?lang=pt ";
        e.createdAt = 1;
        config.environments.push_back(e);
        server.set_page("<html><body>Portal</body></html>");
        server.set_server_version("12.1.0");
    }

    void TearDown() override {
        host.reset();
        test::AgentFolder::TearDown();
    }

    void offer(const std::string& hash, std::function<void(uint64_t)> hook = {},
               const std::string& name = kInstaller) {
        server.set_settings(R"({"agent":{"version":"1.1.4","files":{"linux_x64_deb":{"name":")" + name +
                            R"(","hash":")" + hash + R"("},)" +
                            R"("windows_x64":{"name":"web-agent.msi"}}}})");
        test::ServedAnswer a;
        a.body = fixtures::read_file(deb);
        a.before_piece = std::move(hook);
        server.set_answer(server.installer_path(name), std::move(a));
    }

    void start(Machine on = Machine::Simulated) {
        ASSERT_TRUE(save_config(root / "home" / "config.json", config));
        std::unique_ptr<SystemOps> ops;
        if (on == Machine::Simulated) {
            auto simulated = std::make_unique<SimOnDisk>();
            machine = simulated.get();
            ops = std::move(simulated);
        } else {
            ops = make_real_system();
        }
        auto store = open_store_at(root / "home" / "config.json", std::move(ops));
        ASSERT_TRUE(store);
        host = std::make_unique<testing::FakeHost>();
        install_app_state(*host, std::move(store.value()));
    }

    std::shared_ptr<testing::CallRecord> activate() {
        auto call = host->invoke("activate", {{"id", "e1"}});
        EXPECT_TRUE(host->run_until([&] { return call->replies > 0; }, std::chrono::seconds(90)));
        return call;
    }

    Config stored() { return lock_store(*app_state(*host)).value()->config; }

    std::vector<json> events() {
        std::vector<json> out;
        for (const auto& [name, payload] : host->events())
            out.push_back(name == "state-changed" ? json("state-changed") : payload);
        return out;
    }

    std::string opened() { return fixtures::read_file(root / "browser" / "opened"); }

    bool downloads_empty() { return !fs::exists(downloads_dir()) || fs::is_empty(downloads_dir()); }

    testing::EnvGuard env;
    test::WebAppServer server;
    fs::path deb, browser;
    std::string md5;
    Config config;
    std::unique_ptr<testing::FakeHost> host;
    SimOnDisk* machine = nullptr;  // owned by the store
};

// From an empty library to a listening agent: the WebApp's installer is downloaded, checked,
// stored and chosen, the page is told each step in order, and the browser gets the address.
TEST_F(Activation, DownloadsStoresAndLaunches) {
    offer(md5);
    start();
    auto call = activate();
    ASSERT_TRUE(call->ok) << call->json;

    auto reply = nlohmann::ordered_json::parse(call->json);
    EXPECT_EQ(reply.back(),
              "WebAgent 1.1.4 baixado do WebApp, guardado na biblioteca e escolhido — o WebApp "
              "pede o WebAgent 1.1.4.");
    EXPECT_EQ(std::prev(reply.end()).key(), "autoAssigned");
    EXPECT_EQ(reply.begin().key(), "environment");
    EXPECT_EQ(reply["environment"], "Homologação");
    EXPECT_EQ(reply["version"], "1.1.4");
    EXPECT_EQ(reply["port"], kDefaultAgentPort);
    const std::string url = server.page_url() + "?lang=pt";
    EXPECT_EQ(reply["openedUrl"], url);

    const Config after = stored();
    ASSERT_EQ(after.versions.size(), 1u);
    const Version& v = after.versions[0];
    // The library's copy was started on the default port, and the browser given the address.
    ASSERT_EQ(machine->spawned.size(), 1u);
    EXPECT_EQ(machine->spawned[0], (LaunchCommand{v.executable, {"--tray", "--port", std::to_string(kDefaultAgentPort)}}));
    EXPECT_EQ(reply["startedPid"], machine->next_pid - 1);
    ASSERT_EQ(machine->opened.size(), 1u);
    EXPECT_EQ(machine->opened[0].first, url);
    EXPECT_EQ(machine->opened[0].second, browser);
    EXPECT_EQ(v.label, "1.1.4");
    EXPECT_EQ(v.detected, "1.1.4");
    EXPECT_TRUE(v.managed);
    EXPECT_EQ(v.port, std::nullopt);
    EXPECT_EQ(*v.executable.lexically_relative(library_dir()).begin(), "1.1.4");
    EXPECT_EQ(after.environments[0].versionId, v.id);
    EXPECT_TRUE(after.environments[0].lastUsedAt);
    EXPECT_TRUE(downloads_empty());

    std::vector<json> seen = events();
    std::vector<json> steps;
    std::vector<json> progress;
    for (const auto& e : seen) {
        const bool mark =
            e.is_string() && e.get<std::string>().starts_with("Baixando o WebAgent 1.1.4 do WebApp…");
        (mark ? progress : steps).push_back(e);
    }
    EXPECT_EQ(steps, (std::vector<json>{
                         "Lendo o WebApp para descobrir o WebAgent…",
                         "Procurando WebAgents instalados…",
                         "Baixando o WebAgent 1.1.4 do WebApp (só desta vez)…",
                         "Guardando o WebAgent 1.1.4 na biblioteca…",
                         "state-changed",
                         "state-changed",
                     }));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Baixando o WebAgent 1.1.4 do WebApp… 100%");
    // The progress marks come between the announcement of the download and the storing.
    const auto first_mark = std::find(seen.begin(), seen.end(), progress.front());
    EXPECT_EQ(*std::prev(first_mark), json("Baixando o WebAgent 1.1.4 do WebApp (só desta vez)…"));
    EXPECT_EQ(*std::next(std::find(seen.begin(), seen.end(), progress.back())),
              json("Guardando o WebAgent 1.1.4 na biblioteca…"));
}

// A digest that differs from the manifest's stops before the library: the file is gone, no
// version is added and nothing is started.
TEST_F(Activation, WrongDigestStoresNothing) {
    offer("0123456789abcdef0123456789abcdef");
    start();
    auto call = activate();
    ASSERT_FALSE(call->ok);
    EXPECT_EQ(call->json,
              write_compact(CommandError{"o instalador baixado não confere (MD5 " + md5 +
                                             ", esperado 0123456789abcdef0123456789abcdef); nada foi "
                                             "guardado",
                                         {},
                                         {}}));
    EXPECT_TRUE(fs::exists(downloads_dir()));
    EXPECT_TRUE(downloads_empty());
    EXPECT_TRUE(stored().versions.empty());
    EXPECT_FALSE(fs::exists(library_dir() / "1.1.4"));
    EXPECT_FALSE(fs::exists(root / "browser" / "opened"));
}

// An installer offered without its digest is never fetched: it could not be checked before it
// is run.
TEST_F(Activation, InstallerWithoutDigestNotFetched) {
    offer("");
    start();
    auto call = activate();
    ASSERT_FALSE(call->ok);
    EXPECT_EQ(call->json,
              write_compact(CommandError{"o WebApp oferece o instalador web-agent-1.1.4.deb do WebAgent "
                                         "1.1.4 sem o MD5 para conferi-lo; nada foi baixado — importe o "
                                         "instalador em Versões",
                                         {},
                                         {}}));
    EXPECT_TRUE(server.requests_to(server.installer_path(kInstaller)).empty());
    EXPECT_TRUE(stored().versions.empty());
}

// A name that makes no file of its own in the downloads folder is refused before any request;
// the clean-up removes only the installer file, so the folder, and a folder in the file's way,
// stay.
TEST_F(Activation, InstallerNameThatIsNoPlainFile) {
    start();
    fs::create_directories(downloads_dir());
    const std::string refused = " nada foi baixado — importe o instalador em Versões";
    struct Case {
        std::string name;
        std::string message;
        std::size_t requests;  // settings.json and the page, then the download
    };
    const Case cases[] = {
        {"",
         "o WebApp oferece o instalador do WebAgent 1.1.4 com um nome de arquivo inválido (\"\");" + refused,
         2},
        {".",
         "o WebApp oferece o instalador do WebAgent 1.1.4 com um nome de arquivo inválido (\".\");" + refused,
         2},
        {" . ",
         "o WebApp oferece o instalador do WebAgent 1.1.4 com um nome de arquivo inválido (\" . \");" +
             refused,
         2},
        {"  ",
         "o WebApp oferece o instalador do WebAgent 1.1.4 com um nome de arquivo inválido (\"  \");" +
             refused,
         2},
        // A folder where the file would go: the download fails and the folder stays.
        {"in-the-way.deb", "falha ao baixar in-the-way.deb do WebApp: ", 3},
    };
    for (const auto& c : cases) {
        if (c.requests == 3) fs::create_directories(downloads_dir() / c.name);
        offer(md5, {}, c.name);
        server.clear_requests();
        auto call = activate();
        ASSERT_FALSE(call->ok) << "\"" << c.name << "\"";
        const std::string message = json::parse(call->json)["message"];
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_EQ(server.requests().size(), c.requests) << "\"" << c.name << "\"";
        EXPECT_TRUE(fs::is_directory(downloads_dir())) << "\"" << c.name << "\"";
    }
    EXPECT_TRUE(fs::is_directory(downloads_dir() / "in-the-way.deb"));
    EXPECT_TRUE(stored().versions.empty());
}

// With downloadMissing off nothing is downloaded: the page is asked to pick, with the library's
// best entry preselected.
TEST_F(Activation, DownloadMissingOffNeedsVersion) {
    offer(md5);
    config.settings.downloadMissing = false;
    config.versions.push_back(
        Version{"v0", "1.0.5", root / "elsewhere" / "web-agent", kThisOs, std::nullopt, 1, false, "1.0.5"});
    start();
    auto call = activate();
    ASSERT_FALSE(call->ok);
    EXPECT_EQ(call->json,
              write_compact(CommandError{"Não consegui escolher o WebAgent sozinho: o WebApp pede o "
                                         "WebAgent 1.1.4, e nenhuma versão cadastrada atende.",
                                         "needs_version", "v0"}));
    EXPECT_TRUE(server.requests_to(server.installer_path(kInstaller)).empty());
    EXPECT_EQ(events(), (std::vector<json>{"Lendo o WebApp para descobrir o WebAgent…",
                                           "Procurando WebAgents instalados…"}));
}

// A WebApp that cannot be reached at all leaves the requirement unstated; both sources' notes
// follow the message, and with an empty library nothing is suggested.
TEST_F(Activation, UnreachableWebApp) {
    config.environments[0].url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/webapp/";
    start();
    auto call = activate();
    ASSERT_FALSE(call->ok);
    const json error = call->value();
    EXPECT_EQ(error["code"], "needs_version");
    EXPECT_FALSE(error.contains("suggested"));
    const std::string message = error["message"];
    const std::string head =
        "Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent. Leitura do "
        "WebApp: settings.json não lido — ";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    EXPECT_NE(message.find("; página do WebApp não lida — ", head.size()), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(".")) << message;
}

// While one activation downloads, a second is refused at once; the first then ends well.
TEST_F(Activation, SecondActivationRefusedWhileTheFirstDownloads) {
    Gate gate;
    offer(md5, [&gate](uint64_t offset) { gate.hold(offset); });
    start();
    auto first = host->invoke("activate", {{"id", "e1"}});
    ASSERT_TRUE(test::eventually([&] { return gate.reached(); }, std::chrono::seconds(60)));
    auto second = host->invoke("activate", {{"id", "e1"}});
    const bool refused = host->run_until([&] { return second->replies == 1; }, std::chrono::seconds(20));
    const bool first_waiting = first->replies == 0;
    gate.open();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(first_waiting);
    EXPECT_EQ(second->json, R"({"message":"já existe uma troca em andamento; aguarde ela terminar"})");
    ASSERT_TRUE(host->run_until([&] { return first->replies > 0; }, std::chrono::seconds(90)));
    EXPECT_TRUE(first->ok) << first->json;
    EXPECT_EQ(stored().versions.size(), 1u);
    EXPECT_EQ(machine->spawned.size(), 1u);
}

// Closing the program during a download ends it instead of waiting for it: the activation
// fails with the reason, the partial file is gone and nothing is stored. The server would hold
// the body for 30 s, after which an uncancelled download would succeed.
TEST_F(Activation, ClosingEndsAHeldDownload) {
    auto gate = std::make_shared<Gate>();
    offer(md5, [gate](uint64_t offset) { gate->hold(offset); });
    start();
    auto call = host->invoke("activate", {{"id", "e1"}});
    ASSERT_TRUE(test::eventually([&] { return gate->reached(); }, std::chrono::seconds(60)));
    shutdown_app(*host);
    const bool still_held = !gate->opened();
    gate->open();
    EXPECT_TRUE(still_held);
    ASSERT_TRUE(host->run_until([&] { return call->replies > 0; }, std::chrono::seconds(20)));
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(json::parse(call->json)["message"], "falha ao baixar " + std::string(kInstaller) +
                                                      " do WebApp: " + std::string(kTransferCancelledText));
    EXPECT_TRUE(downloads_empty());
    EXPECT_TRUE(stored().versions.empty());
}

// An assigned version that is not managed is launched as it is: no WebApp request, no event,
// no autoAssigned.
TEST_F(Activation, AssignedVersionKept) {
    const uint16_t port = test::free_port();
    config.versions.push_back(Version{"v9", "própria", make_agent("own", "listen", "web-agent"), kThisOs,
                                      port, 1, false, std::nullopt});
    config.environments[0].versionId = "v9";
    start(Machine::Real);
    auto call = activate();
    ASSERT_TRUE(call->ok) << call->json;
    EXPECT_FALSE(json::parse(call->json).contains("autoAssigned"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(RealSystem().port_busy(port)) << call->json;
    EXPECT_TRUE(test::eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), with_agent_port(server.page_url() + "?lang=pt", port) + "\n");
}

// A WebApp that names no version, with one copy installed on the machine: the copy is adopted
// into the library (keepLibrary off only keeps the start-up sync from doing it first), the
// page told, and chosen as the only one there is.
TEST_F(Activation, InstalledCopyAdoptedAndChosen) {
    const fs::path installed = root / "xdg" / "web-agent";
    fs::create_directories(installed);
    fs::copy_file(test::kAgentBinary, installed / "web-agent");
    fixtures::write_file(installed / "package.json", fixtures::package_json("1.0.24"));
    fixtures::write_file(installed / "agent-mode", "listen\n");
    server.set_server_version(std::nullopt);
    config.settings.keepLibrary = false;
    start();
    auto call = activate();
    ASSERT_TRUE(call->ok) << call->json;
    EXPECT_EQ(json::parse(call->json)["autoAssigned"],
              "WebAgent 1.0.24 escolhido automaticamente — o WebApp não informou a versão de WebAgent.");
    EXPECT_EQ(events(),
              (std::vector<json>{"Lendo o WebApp para descobrir o WebAgent…",
                                 "Procurando WebAgents instalados…", "state-changed", "state-changed"}));
    const Config after = stored();
    ASSERT_EQ(after.versions.size(), 1u);
    EXPECT_TRUE(after.versions[0].managed);
    EXPECT_EQ(after.environments[0].versionId, after.versions[0].id);
    ASSERT_EQ(machine->spawned.size(), 1u);
    EXPECT_EQ(machine->spawned[0].program, after.versions[0].executable);
}

// An assigned managed version whose executable is gone is chosen again: the WebApp's own
// version asks for 1.1.0 or later, and the library's usable 1.1.2 is assigned and launched.
TEST_F(Activation, BrokenAssignedVersionChosenAgain) {
    const uint16_t port = test::free_port();
    const fs::path good = make_agent("home/webagent/1.1.2", "listen", "web-agent");
    config.versions.push_back(Version{"gone", "1.0.9", library_dir() / "1.0.9" / "web-agent", kThisOs,
                                      std::nullopt, 1, true, "1.0.9"});
    config.versions.push_back(Version{"v112", "1.1.2", good, kThisOs, port, 1, true, "1.1.2"});
    config.environments[0].versionId = "gone";
    server.set_server_version("10.2.5");
    start(Machine::Real);
    auto call = activate();
    ASSERT_TRUE(call->ok) << call->json;
    EXPECT_EQ(json::parse(call->json)["autoAssigned"],
              "WebAgent 1.1.2 escolhido automaticamente — o WebApp exige WebAgent 1.1.0 ou superior.");
    EXPECT_EQ(events(), (std::vector<json>{"Lendo o WebApp para descobrir o WebAgent…", "state-changed"}));
    EXPECT_EQ(stored().environments[0].versionId, "v112");
    EXPECT_TRUE(RealSystem().port_busy(port));
}

}  // namespace
}  // namespace morvane
