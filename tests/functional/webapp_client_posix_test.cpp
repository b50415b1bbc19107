// The WebApp client against real loopback servers: reading settings.json and the page, the
// broker's cookie page, the retry, the installer download with its caps and progress, and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "fake_host.hpp"
#include "scratch_dir.hpp"
#include "test_authority.hpp"
#include "webapp.hpp"
#include "webapp_server.hpp"

namespace {

using morvane::AgentManifest;
using morvane::AgentVersion;
using morvane::new_webapp_client;
using morvane::test::BrokerMode;
using morvane::test::ServedAnswer;
using morvane::test::WebAppServer;
using morvane::testing::EnvGuard;
using morvane::testing::FakeHost;
using morvane::testing::ScratchDir;

constexpr uint64_t kMiB = 1024 * 1024;

// Proxies and bundles of the machine must not reach the loopback servers.
class WebAppClientTest : public ::testing::Test {
protected:
    // Both spellings of the proxy variables are removed, since the client reads either. Tests that
    // need one set it again on top of this.
    WebAppClientTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
            env.set(name, std::nullopt);
        }
    }

    // The activation-step texts emitted so far.
    std::vector<std::string> steps() {
        // Returns the texts in the order they were emitted, from the beginning of the test. A test
        // with several downloads must remember the count before each one.
        std::vector<std::string> out;
        for (const auto& [event, payload] : host.events()) {
            if (event == "activation-step" && payload.is_string()) out.push_back(payload.get<std::string>());
        }
        return out;
    }

    // Declared first and therefore destroyed last, so the environment stays as the test left it
    // until the server and the host are gone.
    EnvGuard env;
    ScratchDir dir;
    FakeHost host;
    WebAppServer server;
};

// The download uses the version for its progress text, "Baixando o WebAgent 1.0.24 do WebApp…".
// The file list stays empty.
AgentManifest manifest_of(AgentVersion v) {
    AgentManifest m;
    m.version = v;
    return m;
}

ServedAnswer html(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServedAnswer a;
    a.body = std::move(body);
    a.content_type = "text/html; charset=utf-8";
    a.headers = std::move(headers);
    return a;
}

// The location may be a path on the same server, another server's address or one of a scheme the
// client refuses.
ServedAnswer redirect_to(std::string location) {
    ServedAnswer a;
    a.status = 302;
    a.headers = {{"Location", std::move(location)}};
    return a;
}

// A loopback port nobody listens on right now.
uint16_t free_port() {
    // The address is bound with port 0, which lets the system choose, and getsockname tells which
    // port it chose. The socket never listens and is closed, so a connection to that port is
    // refused until someone else takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0;
    // Closed before the throw, so a failed bind does not leak the descriptor.
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

TEST_F(WebAppClientTest, SettingsMissingLeavesTheHeaderVersion) {
    // No settings are set on the server, so settings.json answers 404, and the page names no
    // version. The version header is then the one source that tells something.
    server.set_page("<html>nada aqui</html>");
    server.set_server_version("10.2.5");
    const auto reading = morvane::read_webapp(new_webapp_client(server.page_url()));
    // One note, not two: the page's answer gave a version in its header, so it counts as having
    // told something.
    ASSERT_EQ(reading.source_notes.size(), 1u);
    // Only the fixed beginning is compared; the rest must mention the status but may word it
    // freely.
    const std::string prefix = "settings.json não lido — " + server.base_url() + "settings.json: ";
    EXPECT_EQ(reading.source_notes[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(reading.source_notes[0].find("404"), std::string::npos) << reading.source_notes[0];
    EXPECT_EQ(reading.findings.webapp_version, (AgentVersion{10, 2, 5}));
    EXPECT_FALSE(reading.findings.webagent_version);
    EXPECT_FALSE(reading.findings.manifest);
    EXPECT_EQ(server.requests_to(server.settings_path()).size(), 1u);  // an HTTP error is not retried
}

// A client whose closing flag is raised sends nothing more: the reading ends at once with the
// reason in both notes.
TEST_F(WebAppClientTest, CancelledClientSendsNothing) {
    server.set_page("<html>nada aqui</html>");
    auto client = new_webapp_client(server.page_url());
    // The client shares the flag through a pointer to const: it can read the flag but not change
    // it. Here it is already true before the first request.
    client.cancelled = std::make_shared<const std::atomic<bool>>(true);
    const auto reading = morvane::read_webapp(client);
    // The settings and the page are each given up with a note of their own, although neither was
    // asked for.
    ASSERT_EQ(reading.source_notes.size(), 2u);
    EXPECT_EQ(reading.source_notes[0], "settings.json não lido — " + server.base_url() +
                                           "settings.json: " + std::string(morvane::kTransferCancelledText));
    EXPECT_TRUE(server.requests().empty());
}

// The manifest's WebAgent version beats the page's; the header's WebApp version beats the page's.
TEST_F(WebAppClientTest, ReadingMergesSettingsHeaderAndPage) {
    server.set_settings(
        R"({"agent":{"version":"1.0.24","files":{"linux_x64_deb":{"name":"a.deb","hash":"AB"}}}})");
    // Both versions on the page are lower than those of the other sources, so taking either from
    // the page would show in the results.
    server.set_page("<p>WebAgent 1.0.9</p><p>WebApp 10.1.0</p>");
    server.set_server_version("10.2.5");
    const auto reading = morvane::read_webapp(new_webapp_client(server.page_url()));
    EXPECT_TRUE(reading.source_notes.empty());
    EXPECT_EQ(reading.findings.webagent_version, (AgentVersion{1, 0, 24}));
    EXPECT_EQ(reading.findings.webapp_version, (AgentVersion{10, 2, 5}));
    ASSERT_TRUE(reading.findings.manifest);
    ASSERT_EQ(reading.findings.manifest->files.size(), 1u);
    // The manifest gave "AB": hashes are kept in lower case, so later comparisons need not care
    // about the spelling.
    EXPECT_EQ(reading.findings.manifest->files[0].hash, "ab");
}

TEST_F(WebAppClientTest, ReadingNotesSourcesThatTellNothing) {
    // Valid JSON with an `agent` object but no version in it, so the answer is read and still
    // found to be of no use.
    server.set_settings(R"({"agent":{"files":{}}})");
    server.set_page("<html>sem versões</html>");
    const auto reading = morvane::read_webapp(new_webapp_client(server.page_url()));
    EXPECT_EQ(reading.source_notes,
              (std::vector<std::string>{
                  server.base_url() +
                      "settings.json respondeu, mas sem uma versão de WebAgent (agent.version) utilizável",
                  "a página do WebApp respondeu, mas não cita versão de WebAgent nem do WebApp"}));
    // Not even the manifest is kept when it carries no version.
    EXPECT_EQ(reading.findings, morvane::WebAppFindings{});
}

TEST_F(WebAppClientTest, BrokerCookiePage) {
    const std::string address = server.page_url();
    // Both unserved cases end with this one text, whether the request was repeated or not.
    const std::string broker_error =
        address + ": o broker respondeu a página de cookie e a repetição com o cookie não passou";
    struct Case {
        BrokerMode mode;
        bool served;
        std::size_t requests;
    };
    const Case cases[] = {
        {BrokerMode::SetsCookie, true, 2},    // repeated once, with the cookie
        {BrokerMode::NoSetCookie, false, 1},  // nothing new to send: no repeat
        {BrokerMode::Stubborn, false, 2},     // the repeat gets the cookie page again
    };
    server.set_page("<html>WebApp 10.2.5</html>");
    for (const auto& c : cases) {
        server.set_broker(c.mode);
        // The requests are counted per case, so those of the case before are dropped.
        server.clear_requests();
        // A new client for each case starts with an empty cookie jar; a kept one would send the
        // cookie with the first request.
        const auto page = morvane::fetch_page(new_webapp_client(address), address);
        const auto sent = server.requests_to("/webapp/");
        // Fatal on a mismatch, because the lines below index into the list.
        ASSERT_EQ(sent.size(), c.requests) << static_cast<int>(c.mode);
        EXPECT_FALSE(sent[0].header("Cookie"));
        if (c.requests == 2) {
            EXPECT_EQ(sent[1].header("Cookie"), "BROKERID=b1");
        }
        if (c.served) {
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->body, "<html>WebApp 10.2.5</html>");
        } else {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), broker_error);
        }
    }
}

// Only a small page that reloads itself is the broker's; a big one is content.
TEST_F(WebAppClientTest, ReloadPageBySize) {
    // The script is 41 bytes long and is padded with spaces to the exact size, so the first page
    // is 41 + 259 = 300 bytes.
    const std::string reload = "<script>window.location.reload()</script>";
    for (const std::size_t size : {300, 4095, 4096, 5000}) {
        server.set_page(reload + std::string(size - reload.size(), ' '));
        const auto page = morvane::fetch_page(new_webapp_client(server.page_url()), server.page_url());
        // The limit lies between 4095 and 4096 bytes: 4095 still counts as the broker's page and
        // fails, while 4096 is returned as content.
        EXPECT_EQ(page.ok(), size >= 4096) << size;
        if (page) {
            EXPECT_EQ(page->body.size(), size);
        }
    }
}

TEST_F(WebAppClientTest, SetCookieRulesAndCookiesCarried) {
    // The settings answer sets, repeats, replaces and ignores; the page adds one more.
    ServedAnswer settings;
    settings.body = R"({"agent":{"version":"1.0.24"}})";
    settings.content_type = "application/json";
    // Applied in order: SID=1 is stored; "noequals" has no "=" and is dropped; LANG and pt lose
    // the spaces around them; the second SID=1 changes nothing; SID=2 replaces the value but keeps
    // its first place. The attributes after the semicolon are not stored.
    settings.headers = {{"Set-Cookie", "SID=1; Path=/"},
                        {"Set-Cookie", "noequals; Path=/"},
                        {"Set-Cookie", " LANG = pt ; HttpOnly"},
                        {"Set-Cookie", "SID=1"},
                        {"Set-Cookie", "SID=2; Secure"}};
    server.set_answer(server.settings_path(), settings);
    // The value itself holds an "=": the split is at the first one, giving the name PAGE and the
    // value "x=y".
    server.set_answer("/webapp/", html("<p>WebApp 10.2.5</p>", {{"Set-Cookie", "PAGE=x=y; Path=/webapp"}}));
    server.add_installer("agent.deb", "bytes");

    const auto client = new_webapp_client(server.page_url());
    const auto reading = morvane::read_webapp(client);
    EXPECT_TRUE(reading.source_notes.empty());
    {
        // The block ends the lock before the download, which needs the same jar to build its
        // Cookie header.
        auto jar = client.cookie_jar->lock();
        ASSERT_TRUE(jar);
        EXPECT_EQ(**jar, (std::vector<std::pair<std::string, std::string>>{
                             {"SID", "2"}, {"LANG", "pt"}, {"PAGE", "x=y"}}));
    }
    ASSERT_TRUE(morvane::download_installer(client, "agent.deb", dir / "agent.deb", nullptr,
                                            manifest_of({1, 0, 24})));
    EXPECT_EQ(morvane::testing::read_file(dir / "agent.deb"), "bytes");

    const auto first = server.requests_to(server.settings_path());
    const auto page = server.requests_to("/webapp/");
    const auto download = server.requests_to(server.installer_path("agent.deb"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(page.size(), 1u);
    ASSERT_EQ(download.size(), 1u);
    // Nothing was stored yet when the settings were asked for. Each later request carries what the
    // answers before it had set, in the jar's order.
    EXPECT_FALSE(first[0].header("Cookie"));
    EXPECT_EQ(page[0].header("Cookie"), "SID=2; LANG=pt");
    EXPECT_EQ(download[0].header("Cookie"), "SID=2; LANG=pt; PAGE=x=y");
    for (const auto& r : server.requests()) {
        // Each request asks for its connection to be closed, so no connection is kept open between
        // them.
        EXPECT_EQ(r.header("Connection"), "close") << r.path;
        EXPECT_TRUE(r.header("User-Agent")) << r.path;
    }
}

// Cookies go only to the server that set them: a redirect to another port gets none.
TEST_F(WebAppClientTest, CookiesStayWithTheirServer) {
    WebAppServer other;
    other.set_page("<p>outro</p>");
    server.set_page("<p>aqui</p>");
    server.set_answer("/webapp/here", redirect_to("/webapp/"));
    server.set_answer("/webapp/away", redirect_to(other.page_url()));
    const auto client = new_webapp_client(server.page_url());
    {
        // The cookie is put in the jar by hand, so the test does not depend on any answer setting
        // it. The lock must be released before the fetches below.
        auto jar = client.cookie_jar->lock();
        ASSERT_TRUE(jar);
        (*jar)->emplace_back("SID", "1");
    }
    ASSERT_TRUE(morvane::fetch_page(client, server.origin() + "/webapp/here"));
    ASSERT_TRUE(morvane::fetch_page(client, server.origin() + "/webapp/away"));
    // Three requests reach this server: /webapp/here, the page it redirects to, and /webapp/away.
    // The redirect within the server keeps the cookie.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Cookie"), "SID=1") << r.path;
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].header("Cookie"));
}

// The file offered is the file fetched whatever its name holds, and a folder whose stored address
// holds a space is read: both go out encoded, escapes already in the address as they are.
TEST_F(WebAppClientTest, NamesAndPathsSentEncoded) {
    // This server's path holds a real space, so it can be reached only by an encoded request.
    WebAppServer odd("/my webapp/");
    odd.set_settings(R"({"agent":{"version":"1.0.24"}})");
    odd.set_page("<p>WebApp 10.2.5</p>");
    // What a name cut at "#" or "?", or an escape read inside it, would fetch instead.
    odd.add_installer("a", "wrong");
    // %41 is the letter A, so a name "a%41.deb" that was decoded on the way would ask for this
    // file.
    odd.add_installer("aA.deb", "wrong");
    // The stored address may hold the bare space or its escape, and both must give the same
    // request: the space becomes %20, and an existing %20 does not become %2520.
    for (const char* folder : {"my webapp", "my%20webapp"}) {
        odd.clear_requests();
        const auto reading = morvane::read_webapp(new_webapp_client(odd.origin() + "/" + folder + "/"));
        // The first note is read only when the check fails, and then there is at least one.
        EXPECT_TRUE(reading.source_notes.empty()) << folder << ": " << reading.source_notes[0];
        EXPECT_EQ(reading.findings.webagent_version, (AgentVersion{1, 0, 24})) << folder;
        const auto sent = odd.requests();
        ASSERT_EQ(sent.size(), 2u) << folder;
        // `target` is the request's address as it was sent, before decoding, which is what this
        // test is about.
        EXPECT_EQ(sent[0].target, "/my%20webapp/settings.json");
        EXPECT_EQ(sent[1].target, "/my%20webapp/");
    }

    // A file name is plain text, unlike the stored address, so a "%" in it is encoded too:
    // "a%41.deb" goes out as a%2541.deb. Letters outside ASCII go out as their UTF-8 bytes, ç as
    // %C3%A7.
    struct Case {
        const char* name;
        const char* target;
    };
    const Case cases[] = {
        {"web agent.deb", "/my%20webapp/web%20agent.deb"},
        {"a#b.deb", "/my%20webapp/a%23b.deb"},
        {"a?b.deb", "/my%20webapp/a%3Fb.deb"},
        {"a%41.deb", "/my%20webapp/a%2541.deb"},
        {"ação (x64).deb", "/my%20webapp/a%C3%A7%C3%A3o%20%28x64%29.deb"},
    };
    const auto client = new_webapp_client(odd.page_url());
    for (const auto& c : cases) {
        // The content names the file, so fetching the wrong one shows at once.
        odd.add_installer(c.name, std::string("bytes of ") + c.name);
        odd.clear_requests();
        const auto got =
            morvane::download_installer(client, c.name, dir / "installer", nullptr, manifest_of({1, 0, 24}));
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        // All cases write to the same path, so this also shows that a download replaces the
        // contents left by the one before.
        EXPECT_EQ(morvane::testing::read_file(dir / "installer"), std::string("bytes of ") + c.name);
        const auto sent = odd.requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].target, c.target);
    }
}

// A refused connection is tried again once, 300 ms later.
TEST_F(WebAppClientTest, RefusedThenServedAfterThePause) {
    // Nothing listens on this port until the second thread starts the server, so the first attempt
    // is refused.
    const uint16_t port = free_port();
    httplib::Server late;
    late.Get("/webapp/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("tarde", "text/html"); });
    // Timeline: the attempt at about 0 ms is refused, the server listens from about 150 ms, and
    // the second attempt at about 300 ms is served.
    std::thread starter([&] {
        // Starts listening halfway through the client's pause before its second attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        late.listen("127.0.0.1", port);
    });
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/webapp/";
    const auto start = std::chrono::steady_clock::now();
    const auto page = morvane::fetch_page(new_webapp_client(address), address);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Stopping has an effect only on a server that already runs. Without this wait, an early
    // failure of the client could stop it too soon and leave the join waiting for a server that
    // starts afterwards.
    for (int i = 0; i < 5000 && !late.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    late.stop();
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    starter.join();
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "tarde");
    // A lower bound only, as a busy machine may take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(WebAppClientTest, TwoRefusalsGiveTheSecondText) {
    // Nobody ever listens here, so both attempts are refused and the call has to give up.
    const std::string address = "http://127.0.0.1:" + std::to_string(free_port()) + "/webapp/";
    const auto start = std::chrono::steady_clock::now();
    const auto page = morvane::fetch_page(new_webapp_client(address), address);
    // The elapsed time is the sign that the second attempt happened: without the pause the call
    // would return almost at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_FALSE(page);
    // The two extra characters are the ": " that follows the address.
    EXPECT_EQ(page.error().substr(0, address.size() + 2), address + ": ");
}

// Answers that end a request at once, without a second attempt.
TEST_F(WebAppClientTest, FailuresThatAreNotRetried) {
    server.set_answer("/webapp/file", redirect_to("file:///etc/passwd"));
    server.set_answer("/webapp/ftp", redirect_to("ftp://127.0.0.1/agent.exe"));
    server.set_answer("/webapp/loop", redirect_to("/webapp/loop"));
    ServedAnswer broken;
    broken.status = 500;
    broken.body = "erro";
    server.set_answer("/webapp/500", broken);
    // Breaks off the next answer to this path after its head has gone out, so the client has a
    // status but not the whole body.
    server.cut_next("/webapp/cut", 1);

    struct Case {
        std::string address;
        // May be empty: an empty text is found in any string, so that check then passes by itself.
        std::string text_holds;
        std::size_t requests;
        // When set, the error must begin with "falha ao ler " and then the address, which tells a
        // body that broke off from a request that failed.
        bool body_read = false;
    };
    // The loop gives 6 requests, the first and five redirects followed. The file address given
    // directly sends none, while one reached by a redirect costs the request that led to it.
    // "edirects" lacks its first letter so that either case of it matches.
    const Case cases[] = {
        {server.origin() + "/webapp/file", "só endereços http e https são seguidos", 1},
        {server.origin() + "/webapp/ftp", "só endereços http e https são seguidos", 1},
        {"file:///etc/passwd", "só endereços http e https são seguidos", 0},
        {server.origin() + "/webapp/loop", "edirects", 6},
        {server.origin() + "/webapp/500", "500", 1},
        {server.origin() + "/webapp/cut", "", 1, true},  // the head came: a read failure
    };
    for (const auto& c : cases) {
        server.clear_requests();
        const auto page = morvane::fetch_page(new_webapp_client(c.address), c.address);
        ASSERT_FALSE(page) << c.address;
        const std::string prefix = (c.body_read ? "falha ao ler " : "") + c.address + ": ";
        EXPECT_EQ(page.error().substr(0, prefix.size()), prefix) << page.error();
        EXPECT_NE(page.error().find(c.text_holds), std::string::npos) << page.error();
        // A retry would add a request, so the exact count proves there was none.
        EXPECT_EQ(server.requests().size(), c.requests) << c.address;
    }
}

// Proxies come from the environment. The fixture stands in for the proxy: it answers the
// absolute address it is asked for, on a port where nobody listens.
TEST_F(WebAppClientTest, ProxyFromTheEnvironment) {
    // Nothing listens on the target, so a page can arrive only if the request went to the proxy.
    const std::string target = "127.0.0.1:" + std::to_string(free_port());
    const std::string address = "http://" + target + "/webapp/";
    // A client asks an http proxy for the full address and not just the path, so the fixture is
    // given the whole address as the path to answer.
    server.set_answer(address, html("<p>WebApp 10.2.5</p>"));
    struct Case {
        std::vector<std::pair<const char*, std::string>> vars;
        // False means the client goes straight to the target, where it fails.
        bool through_proxy;
        const char* scheme = "http";
    };
    const std::string proxy = server.origin();
    // A second port without a listener: choosing this proxy fails, which shows which of two
    // variables won.
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    // The order of preference the cases fix: the scheme's own variable before ALL_PROXY, and lower
    // case before upper case. NO_PROXY in either spelling sends the request straight.
    const Case cases[] = {
        {{{"http_proxy", proxy}}, true},
        {{{"HTTP_PROXY", proxy}}, true},
        {{{"ALL_PROXY", proxy}}, true},
        {{{"all_proxy", proxy}}, true},
        {{{"HTTP_PROXY", proxy}}, true, "HTTP"},  // the scheme in any case
        {{{"http_proxy", proxy}}, true, "Http"},
        {{{"HTTP_PROXY", proxy}, {"ALL_PROXY", dead}}, true},  // the scheme's own proxy first
        {{{"http_proxy", proxy}, {"HTTP_PROXY", dead}}, true},
        {{{"http_proxy", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"HTTP_PROXY", proxy}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        {{{"HTTPS_PROXY", proxy}}, false},  // for https addresses only
    };
    for (const auto& c : cases) {
        // A guard for each case, so its variables are gone before the next one sets its own.
        EnvGuard local;
        for (const auto& [name, value] : c.vars) local.set(name, value);
        server.clear_requests();
        const std::string spelled = c.scheme + address.substr(4);
        const auto page = morvane::fetch_page(new_webapp_client(spelled), spelled);
        std::string label = spelled;
        for (const auto& [name, value] : c.vars) label += std::string(" ") + name;
        EXPECT_EQ(page.ok(), c.through_proxy) << label << (page ? "" : " " + page.error());
        // Tells a request that went straight from one that went through the proxy and failed
        // there.
        EXPECT_EQ(server.requests().size(), c.through_proxy ? 1u : 0u) << label;
    }
}

TEST_F(WebAppClientTest, PageReadToTwoMebibytes) {
    ServedAnswer big;
    // The server makes the body as it sends it; 5 MiB is well past the 2 MiB the client keeps.
    big.generated_size = 5 * kMiB;
    big.content_type = "text/html";
    server.set_answer("/webapp/", big);
    const auto page = morvane::fetch_page(new_webapp_client(server.page_url()), server.page_url());
    // A page that is too long is shortened, not refused.
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->body.size(), 2 * kMiB);
    // Compares the last byte kept, at offset 2097151, with the one the server makes for that
    // place, so the body was cut at its end and nothing inside it was lost.
    EXPECT_EQ(page->body[2 * kMiB - 1], morvane::test::generated_byte(2 * kMiB - 1));
}

TEST_F(WebAppClientTest, InstallerRefusedOrCutShort) {
    // The odd capitals and the charset show that the content type is compared without regard to
    // case and without its parameters.
    server.add_installer("page.exe", "<html></html>", "Text/HTML; charset=utf-8");
    // Announces 1000 bytes but sends 600.
    server.add_installer("short.exe", std::string(600, 'x'), "application/octet-stream", 1000);
    ServedAnswer broken;
    broken.generated_size = 2 * kMiB;
    // Chunked, so no length is announced, and the sending breaks off after 1 MiB of the 2.
    broken.chunked = true;
    broken.cut_after = kMiB;
    server.set_answer(server.installer_path("broken.exe"), broken);
    struct Case {
        const char* name;
        const char* error;
        // A refusal that the head alone decides, such as a wrong type or a 404, comes before the
        // file is created. Once the body has begun, the part received stays on disk, and the
        // caller has to deal with it.
        bool file_left;
    };
    const Case cases[] = {
        {"page.exe",
         "falha ao baixar page.exe do WebApp: o servidor devolveu uma página em vez do instalador", false},
        {"short.exe", "falha ao baixar short.exe do WebApp: download incompleto (600 de 1000 bytes)", true},
        {"missing.exe", "falha ao baixar missing.exe do WebApp: ", false},
        // Without a length only the cut tells the body broke off.
        {"broken.exe", "falha ao baixar broken.exe do WebApp: ", true},
    };
    const auto client = new_webapp_client(server.page_url());
    for (const auto& c : cases) {
        const auto got =
            morvane::download_installer(client, c.name, dir / c.name, &host, manifest_of({1, 0, 24}));
        ASSERT_FALSE(got) << c.name;
        // Compares the start only, because for two of the cases the ending is left open.
        EXPECT_EQ(got.error().substr(0, std::string(c.error).size()), c.error);
        EXPECT_EQ(std::filesystem::exists(dir / c.name), c.file_left) << c.name;
    }
    EXPECT_EQ(morvane::testing::read_file(dir / "short.exe"), std::string(600, 'x'));
}

TEST_F(WebAppClientTest, ProgressMarks) {
    const std::string prefix = "Baixando o WebAgent 1.0.24 do WebApp…";
    struct Case {
        const char* name;
        uint64_t size;
        bool chunked;
        std::vector<std::string> want;  // empty: checked as percentages below
    };
    // Without a length the plain text is repeated, once at the start and once for each full MiB:
    // 3.5 MiB gives marks at 0, 1, 2 and 3. An empty body gives none. With a length the text
    // carries a percentage instead.
    const Case cases[] = {
        {"none.exe", 3 * kMiB + kMiB / 2, true, {prefix, prefix, prefix, prefix}},
        {"empty.exe", 0, true, {}},
        {"sized.exe", 3 * kMiB + kMiB / 2, false, {}},
    };
    const auto client = new_webapp_client(server.page_url());
    for (const auto& c : cases) {
        ServedAnswer a;
        a.generated_size = c.size;
        a.chunked = c.chunked;
        server.set_answer(server.installer_path(c.name), a);
        // The host keeps the texts of the earlier cases, so this case's begin at this position.
        const std::size_t before = steps().size();
        const auto got =
            morvane::download_installer(client, c.name, dir / c.name, &host, manifest_of({1, 0, 24}));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(std::filesystem::file_size(dir / c.name), c.size);
        const auto all = steps();
        const std::vector<std::string> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.chunked) {
            EXPECT_EQ(mine, c.want) << c.name;
            continue;
        }
        // Each percentage once, rising, ending at 100.
        ASSERT_FALSE(mine.empty());
        // Below zero, so that a first mark of 0% also counts as rising.
        int last = -1;
        for (const auto& text : mine) {
            // One character more than the prefix, for the space before the number.
            ASSERT_EQ(text.substr(0, prefix.size() + 1), prefix + " ");
            const int mark = std::stoi(text.substr(prefix.size() + 1));
            // Builds the text again from the number read, so extra characters or another spelling
            // of the number would fail.
            EXPECT_EQ(text, prefix + " " + std::to_string(mark) + "%");
            EXPECT_GT(mark, last);
            last = mark;
        }
        EXPECT_EQ(last, 100);
    }
    // The generated bytes begin with "abc", so the file holds the body from its first byte.
    EXPECT_EQ(morvane::testing::read_file(dir / "sized.exe").substr(0, 3), "abc");
}

// 512 MiB at most are read. The bytes are made as they are sent and go to /dev/null, so
// neither side holds them.
TEST_F(WebAppClientTest, InstallerCappedAt512MiB) {
    const uint64_t cap = 512 * kMiB;
    // Without a length the client cannot know that more was to come, so stopping at the cap counts
    // as a success.
    ServedAnswer unsized;
    unsized.generated_size = cap + 3 * kMiB;
    unsized.chunked = true;
    server.set_answer(server.installer_path("unsized.exe"), unsized);
    // The same size with a length: the client knows that 3 MiB are missing and refuses the result.
    ServedAnswer sized;
    sized.generated_size = cap + 3 * kMiB;
    server.set_answer(server.installer_path("sized.exe"), sized);
    const auto client = new_webapp_client(server.page_url());

    auto got =
        morvane::download_installer(client, "unsized.exe", "/dev/null", &host, manifest_of({1, 0, 24}));
    ASSERT_TRUE(got) << got.error();
    // One mark per MiB, 0 to 512: the copy stopped exactly at the cap.
    EXPECT_EQ(steps().size(), 513u);

    // No host is given here, so no progress is reported; the steps counted above stay as they are.
    got = morvane::download_installer(client, "sized.exe", "/dev/null", nullptr, manifest_of({1, 0, 24}));
    ASSERT_FALSE(got);
    // 512 MiB is 536870912 bytes, and the announced size is 3145728 more, 540016640.
    EXPECT_EQ(got.error(), "falha ao baixar sized.exe do WebApp: download incompleto (536870912 de " +
                               std::to_string(cap + 3 * kMiB) + " bytes)");
}

// An HTTPS WebApp whose certificate comes from a throw-away authority.
class TlsWebApp {
public:
    explicit TlsWebApp(const morvane::testing::TestCertificates& certs)
        : m_server(certs.server_cert.c_str(), certs.server_key.c_str()) {
        m_server.Get("/webapp/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("x-server-version", "10.2.5");
            res.set_header("Set-Cookie", "SID=tls; Secure");
            res.set_content("<p>WebApp 10.2.5</p>", "text/html");
        });
        // Bound here and not on the thread, so the port is known before anyone asks for the
        // address.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits up to 5 seconds until the server runs, so that a test's first request is not
        // refused and the destructor's stop has a running server to end.
        for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsWebApp() {
        // The stop makes the listening call return; without it the join would wait forever.
        m_server.stop();
        m_thread.join();
    }
    // The host is a parameter because the certificate is checked against the name used, and the
    // tests connect both by address and as "localhost".
    std::string url(const char* host) const {
        return "https://" + std::string(host) + ":" + std::to_string(m_port) + "/webapp/";
    }

private:
    httplib::SSLServer m_server;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(WebAppClientTest, TlsTrustFromTheEnvironment) {
    std::filesystem::create_directories(dir / "mine");
    std::filesystem::create_directories(dir / "other");
    const auto mine = morvane::testing::make_test_authority(dir / "mine");
    const auto other = morvane::testing::make_test_authority(dir / "other");
    // Its certificate comes from the first authority, so the second one's bundle must not be
    // enough to trust it.
    TlsWebApp tls(mine);
    struct Case {
        const char* variable;
        std::filesystem::path bundle;
        const char* host;
        bool served;
    };
    // The fixture has removed both variables, so a case with one of them gets its trust from that
    // bundle, and the last case falls back to the system's.
    const Case cases[] = {
        {"SSL_CERT_FILE", mine.authority_cert, "127.0.0.1", true},
        {"CURL_CA_BUNDLE", mine.authority_cert, "localhost", true},
        {"SSL_CERT_FILE", other.authority_cert, "127.0.0.1", false},
        {nullptr, {}, "127.0.0.1", false},  // the system's store knows no test authority
    };
    for (const auto& c : cases) {
        EnvGuard local;
        if (c.variable) local.set(c.variable, c.bundle.string());
        const std::string address = tls.url(c.host);
        const auto page = morvane::fetch_page(new_webapp_client(address), address);
        EXPECT_EQ(page.ok(), c.served) << (c.variable ? c.variable : "none") << " " << c.host;
        if (page) {
            EXPECT_EQ(page->body, "<p>WebApp 10.2.5</p>");
        } else {
            // A failed handshake is reported in the same form as a failed connection, with the
            // address first.
            EXPECT_EQ(page.error().substr(0, address.size() + 2), address + ": ");
        }
    }
}

}  // namespace

namespace {

// A listening socket on a free loopback port.
int listen_on_loopback(uint16_t& port) {
    // Port 0 lets the system choose a free one, which getsockname then reports through `port`. The
    // caller owns the returned descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        // Closed here on a failed step, since the caller never receives the descriptor when this
        // throws.
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Every wait is a poll of 100 ms, so a server notices it must stop.
bool ready(int fd, short events = POLLIN) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 100) > 0;
}

// Accepts connections on a free loopback port and serves them one at a time on its own thread.
// Declared last in its owner, so it stops before what `serve` uses is gone.
class LoopbackAcceptor {
public:
    // The port and the socket are set before the thread starts, because `run` uses them at once.
    // `serve` is called on that thread, not on the test's.
    explicit LoopbackAcceptor(std::function<void(int)> serve) : m_serve(std::move(serve)) {
        m_listen = listen_on_loopback(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LoopbackAcceptor() {
        // The thread sees the flag within about 100 ms while it waits for a connection; a running
        // `serve` has to look at `stopping()` itself, or the join waits for it. The listening
        // socket is closed after the join, when nobody uses it any more.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    // The thread holds a pointer to this object, so a copy could not take it over.
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    uint16_t port() const { return m_port; }
    bool stopping() const { return m_stop; }

private:
    void run() {
        while (!m_stop) {
            if (!ready(m_listen)) continue;
            const int client = ::accept(m_listen, nullptr, nullptr);
            // A client that gave up before being accepted is no reason to stop.
            if (client < 0) continue;
            // The descriptor belongs to this loop: `serve` may return at any point and must not
            // close it. Further clients wait in the listen queue until it does.
            m_serve(client);
            ::close(client);
        }
    }

    std::function<void(int)> m_serve;
    int m_listen = -1;
    uint16_t m_port = 0;
    // Written by the destructor's thread and read by the serving one, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A request's head up to its blank line, or its first `limit` bytes; nothing when the client
// hangs up first.
std::optional<std::string> read_head(int client, std::size_t limit, const LoopbackAcceptor& acceptor) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < limit && !acceptor.stopping()) {
        if (!ready(client)) continue;
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // Zero is an orderly hang-up and a negative result an error; both end the reading without
        // a head.
        if (n <= 0) return std::nullopt;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

// A server on loopback that gives every request the same answer, byte for byte, and keeps each
// request's head as it came: for answers no HTTP library would send.
class RawServer {
public:
    explicit RawServer(std::string answer) : m_answer(std::move(answer)) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.port()) + "/webapp/"; }
    // Returns a copy made under the lock, as the serving thread may be adding to the list at the
    // same moment.
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve(int client) {
        const auto head = read_head(client, 65536, m_acceptor);
        if (!head) return;
        {
            // Recorded before the answer goes out, so a test that has its answer also finds the
            // request. The block frees the lock before the sending, which can take long.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*head);
        }
        // The client may hang up before the end of a large answer: that ends the sending.
        for (std::size_t sent = 0; sent < m_answer.size() && !m_acceptor.stopping();) {
            // Waits for room in the socket, so a client that does not read cannot keep this thread
            // from noticing the stop.
            if (!ready(client, POLLOUT)) continue;
            // MSG_NOSIGNAL turns writing to a closed connection into an error result; otherwise
            // SIGPIPE would end the test process. A partial send is normal and continues at the
            // new offset.
            const ssize_t n = ::send(client, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
    }

    std::string m_answer;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    // Its thread starts during construction and may serve at once, so the answer, the mutex and
    // the list have to exist before it.
    LoopbackAcceptor m_acceptor{[this](int client) { serve(client); }};
};

// The header lines of a raw request that start with `name` and ":".
std::vector<std::string> header_lines(const std::string& request, const std::string& name) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < request.size();) {
        std::size_t end = request.find("\r\n", at);
        // A last part without a line end is still looked at; the step to end + 2 then goes past
        // the size and ends the loop.
        if (end == std::string::npos) end = request.size();
        const std::string line = request.substr(at, end - at);
        if (line.starts_with(name + ":")) out.push_back(line);
        at = end + 2;
    }
    return out;
}

// A cookie whose name or value holds a control byte is not kept, so it never reaches a later
// Cookie line, where a CR would start a header of its own.
TEST_F(WebAppClientTest, CookiesWithControlBytesNotKept) {
    // The first two cookies hold a CR in the value and in the name, the next two a tab and a DEL
    // byte; SID is the one that may be kept. The string is split after \x7f because the b that
    // follows is itself a hexadecimal digit and would be read into the escape.
    RawServer raw(
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: a=b\rX-Injected: yes\r\n"
        "Set-Cookie: c\rX-Injected: yes=d\r\n"
        "Set-Cookie: tab=a\tb\r\n"
        "Set-Cookie: del=a\x7f"
        "b\r\n"
        "Set-Cookie: SID=1; Path=/\r\n"
        "Content-Type: text/html\r\nContent-Length: 2\r\n\r\nok");
    const auto client = new_webapp_client(raw.url());
    // Fetched twice with one client: the first answer fills the jar, and the second request shows
    // what was kept.
    for (int i = 0; i < 2; ++i) {
        const auto page = morvane::fetch_page(client, raw.url());
        ASSERT_TRUE(page) << page.error();
    }
    const auto sent = raw.requests();
    ASSERT_EQ(sent.size(), 2u);
    // Exactly one Cookie line holding SID alone, so none of the other four was kept in a shortened
    // form either.
    EXPECT_EQ(header_lines(sent[1], "Cookie"), (std::vector<std::string>{"Cookie: SID=1"}));
    EXPECT_EQ(sent[1].find("X-Injected"), std::string::npos) << sent[1];
}

// An answer that came but was refused for its size or form is final: it is not asked for again,
// and one whose head is too large says so with the address.
TEST_F(WebAppClientTest, AnswersRefusedForSizeOrFormAreFinal) {
    std::string many = "HTTP/1.1 200 OK\r\n";
    // 400 headers of about 1 KB each come to more than 400,000 bytes together, so the sum of
    // ordinary headers can exceed the limit as well as a single huge one.
    for (int i = 0; i < 400; ++i)
        many += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    const std::string too_large = "a resposta é grande demais (cabeçalhos acima do limite)";
    struct Case {
        const char* what;
        std::string answer;
        // A part of the message that tells the reasons apart: the client's own sentence for a head
        // that is too large, or a word from the description of the malformed answer.
        std::string detail;
    };
    const Case cases[] = {
        {"many headers", many + "Content-Length: 2\r\n\r\nok", too_large},
        {"one header of 1 MiB",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMiB, 'a') + "\r\nContent-Length: 2\r\n\r\nok",
         too_large},
        {"a header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\nContent-Length: 2\r\n\r\nok", "colon"},
        {"no status line", "hello\r\n\r\n", "HTTP/0.9"},
    };
    for (const auto& c : cases) {
        // A new server for each case, with its own port and an empty list of requests.
        RawServer raw(c.answer);
        const auto page = morvane::fetch_page(new_webapp_client(raw.url()), raw.url());
        ASSERT_FALSE(page) << c.what;
        EXPECT_TRUE(page.error().starts_with(raw.url() + ": ")) << page.error();
        EXPECT_NE(page.error().find(c.detail), std::string::npos) << c.what << ": " << page.error();
        // The address is http: the refusal is the answer's, not the scheme's.
        EXPECT_EQ(page.error().find("só endereços"), std::string::npos) << page.error();
        // The head counts as one request even when the client hangs up in the middle of the
        // answer, because it is recorded before the sending.
        EXPECT_EQ(raw.requests().size(), 1u) << c.what;
    }
}

// A CONNECT proxy on loopback that tunnels to 127.0.0.1 only, one tunnel at a time.
class ConnectProxy {
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.port()); }
    // Counts the tunnels opened since the start; a test with several cases has to compare with an
    // earlier value.
    int tunnels() const { return m_tunnels; }

private:
    void serve(int client) {
        // The head must end with its blank line before the proxy answers, since the client sends
        // its TLS bytes only after that answer.
        const auto read = read_head(client, 8192, m_acceptor);
        if (!read) return;
        const std::string& head = *read;
        // "CONNECT 127.0.0.1:PORT HTTP/1.1"
        const auto colon = head.find(':');
        // Anything else, such as a plain GET meant for an http proxy, gets no answer: returning
        // closes the connection, and the client's request fails.
        if (!head.starts_with("CONNECT 127.0.0.1:") || colon == std::string::npos) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // stoi stops at the first character that is no digit, so "40123 HTTP/1.1" gives 40123.
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1))));
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (upstream >= 0) ::close(upstream);
            return;
        }
        // This head has a status and a header of its own, so a client that took it for the
        // WebApp's answer would find no version and no cookie.
        const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        // Counted only after the connection to the target succeeded.
        ++m_tunnels;
        // The two sides share one loop: what arrives on entry i is sent to entry 1 - i. The bytes
        // are passed on unread, so TLS runs between the client and the server.
        pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buf[16384];
        while (!m_acceptor.stopping()) {
            if (::poll(both, 2, 100) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                // A hang-up or an error also leads to the recv, whose result then ends the tunnel.
                if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(both[i].fd, buf, sizeof buf, 0);
                // The tunnel ends as soon as either side closes or a block cannot be passed on
                // whole.
                closed =
                    n <= 0 || ::send(both[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (closed) break;
        }
        ::close(upstream);
    }

    // Raised on the serving thread and read by the test.
    std::atomic<int> m_tunnels{0};
    LoopbackAcceptor m_acceptor{[this](int client) { serve(client); }};
};

// Through an HTTPS proxy, the answer read is the WebApp's, not the proxy's CONNECT answer.
TEST_F(WebAppClientTest, TlsThroughAConnectProxy) {
    const auto certs = morvane::testing::make_test_authority(dir.path());
    TlsWebApp tls(certs);
    ConnectProxy proxy;
    env.set("SSL_CERT_FILE", certs.authority_cert.string());
    env.set("HTTPS_PROXY", proxy.url());
    const std::string address = tls.url("127.0.0.1");
    const auto client = new_webapp_client(address);
    const auto page = morvane::fetch_page(client, address);
    ASSERT_TRUE(page) << page.error();
    // The version and the cookie below exist only in the answer sent through the tunnel, which
    // shows that the proxy's own head was put aside.
    EXPECT_EQ(page->server_version, "10.2.5");
    // Without this count a client that ignored the proxy would pass too, as the server can also be
    // reached directly.
    EXPECT_EQ(proxy.tunnels(), 1);
    auto jar = client.cookie_jar->lock();
    ASSERT_TRUE(jar);
    EXPECT_EQ(**jar, (std::vector<std::pair<std::string, std::string>>{{"SID", "tls"}}));
}

// Each request of a redirect takes the proxy of its own scheme: the https request after an http
// one goes through HTTPS_PROXY (or ALL_PROXY), or straight when none names one; never through the
// http proxy. The fixture server stands in for the http proxy, on a port where nobody listens.
TEST_F(WebAppClientTest, RedirectTakesTheProxyOfItsScheme) {
    const auto certs = morvane::testing::make_test_authority(dir.path());
    TlsWebApp tls(certs);
    ConnectProxy tunnel;
    env.set("SSL_CERT_FILE", certs.authority_cert.string());
    const std::string address = "http://127.0.0.1:" + std::to_string(free_port()) + "/webapp/";
    // Registered under the full address, because the fixture is asked as a proxy. Its answer sends
    // the client on to the https server.
    server.set_answer(address, redirect_to(tls.url("127.0.0.1")));
    struct Case {
        std::vector<std::pair<const char*, std::string>> vars;
        // The number of CONNECT tunnels the case adds: 1 when a variable names a proxy for https,
        // 0 when the second request must go straight to the server.
        int tunnels;
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", server.origin()}, {"HTTPS_PROXY", tunnel.url()}}, 1},
        {{{"http_proxy", server.origin()}, {"https_proxy", tunnel.url()}}, 1},
        {{{"HTTP_PROXY", server.origin()}, {"ALL_PROXY", tunnel.url()}}, 1},
        {{{"HTTP_PROXY", server.origin()}}, 0},
    };
    for (const auto& c : cases) {
        EnvGuard local;
        std::string label;
        for (const auto& [name, value] : c.vars) {
            local.set(name, value);
            label += std::string(name) + " ";
        }
        server.clear_requests();
        // The proxy outlives the cases, so each one is measured by the difference.
        const int before = tunnel.tunnels();
        const auto page = morvane::fetch_page(new_webapp_client(address), address);
        ASSERT_TRUE(page) << label << page.error();
        EXPECT_EQ(page->server_version, "10.2.5") << label;
        EXPECT_EQ(tunnel.tunnels() - before, c.tunnels) << label;
        // The http proxy saw the first request and not the https one, even in the case where it
        // was the only proxy set.
        EXPECT_EQ(server.requests().size(), 1u) << label;
    }
}

}  // namespace
