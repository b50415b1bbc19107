// The WebApp server fixture over loopback, with its answers fed to the WebApp parsers.
#include "webapp_server.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "agentver.hpp"

namespace morvane {
namespace {

using test::BrokerMode;
using test::ServedAnswer;
using test::WebAppServer;

httplib::Result get(const WebAppServer& server, const std::string& path, const std::string& cookie = {}) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers{{"Connection", "close"}};
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    return client.Get(path.c_str(), headers);
}

const std::string kSettings =
    "\xEF\xBB\xBF"
    R"({"agent": {"version": "WebAgent 1.1.0", "files": {
        "windows_x64": {"name": "web-agent-1.1.0-x64.msi", "hash": "0CC175B9C0F1B6A831C399E269772661"},
        "linux_x64_deb": {"name": "web-agent_1.1.0_amd64.deb", "hash": "0cc175b9c0f1b6a831c399e269772661"},
        "linux_x64_rpm": {"name": "../web-agent.rpm"}}}})";

// settings.json fetched from the server yields the manifest, and the installer it names for this
// build is served next to the page with its bytes and content type.
TEST(WebAppServerFixture, ServesManifestAndInstaller) {
    WebAppServer server;
    server.set_settings(kSettings);
    server.add_installer("web-agent_1.1.0_amd64.deb", "a", "application/vnd.debian.binary-package");

    auto settings = get(server, server.settings_path());
    ASSERT_TRUE(settings) << httplib::to_string(settings.error());
    EXPECT_EQ(settings->status, 200);
    const auto manifest = parse_manifest(settings->body);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, (AgentVersion{1, 1, 0}));
    ASSERT_EQ(manifest->files.size(), 2u);  // the rpm's name leaves the folder and is dropped
    EXPECT_EQ(manifest->files[1].hash, "0cc175b9c0f1b6a831c399e269772661");

    const InstallerFile* chosen = pick_installer(manifest->files, Os::Linux, "x86_64");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->key, "linux_x64_deb");

    auto installer = get(server, server.installer_path(chosen->name));
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->status, 200);
    EXPECT_EQ(installer->body, "a");
    EXPECT_EQ(installer->get_header_value("Content-Type"), "application/vnd.debian.binary-package");
    EXPECT_EQ(installer->get_header_value("Content-Length"), "1");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/webapp/settings.json");
    EXPECT_EQ(log[0].header("connection"), "close");
    EXPECT_EQ(log[1].path, "/webapp/web-agent_1.1.0_amd64.deb");
    EXPECT_EQ(log[1].header("Cookie"), std::nullopt);
}

// Without settings.json the server answers 404, while the page and its header still name the
// WebAgent and WebApp versions.
TEST(WebAppServerFixture, PageAndHeaderWithoutSettings) {
    WebAppServer server("/app/index.html");
    server.set_page("<html><title>TOTVS WebApp</title><p>Requer WebAgent versão 1.0.24</p></html>");
    server.set_server_version("10.2.5 (build 77)");

    auto settings = get(server, "/app/settings.json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 404);
    EXPECT_FALSE(parse_manifest(settings->body));

    auto page = get(server, "/app/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    ASSERT_TRUE(page->has_header("x-server-version"));
    const WebAppFindings found = merge_findings(
        webapp_version_from_header(page->get_header_value("x-server-version")), sniff_page(page->body));
    EXPECT_EQ(found.webapp_version, (AgentVersion{10, 2, 5}));
    EXPECT_EQ(found.webagent_version, (AgentVersion{1, 0, 24}));
    EXPECT_FALSE(found.manifest);
    EXPECT_EQ(server.base_url(), server.origin() + "/app/");
    EXPECT_EQ(server.page_url(), server.origin() + "/app/index.html");
}

// The broker answers its cookie page until its cookie comes back; one variant never sets it and
// the stubborn one keeps answering the cookie page even with the cookie.
TEST(WebAppServerFixture, BrokerCookiePage) {
    WebAppServer server;
    server.set_page("WebAgent 1.0.24");
    server.set_server_version("12.1.0");
    server.add_set_cookie("SID=s1; Path=/; HttpOnly");

    server.set_broker(BrokerMode::SetsCookie, "BROKERID", "b1");
    auto first = get(server, "/webapp/");
    ASSERT_TRUE(first);
    EXPECT_NE(first->body.find("MISSING COOKIE FOR BROKER"), std::string::npos);
    EXPECT_FALSE(first->has_header("x-server-version"));
    ASSERT_EQ(first->get_header_value_count("Set-Cookie"), 2u);
    EXPECT_EQ(first->get_header_value("Set-Cookie", 0), "SID=s1; Path=/; HttpOnly");
    EXPECT_EQ(first->get_header_value("Set-Cookie", 1), "BROKERID=b1; Path=/");

    auto second = get(server, "/webapp/", "SID=s1; BROKERID=b1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "WebAgent 1.0.24");
    EXPECT_EQ(second->get_header_value("x-server-version"), "12.1.0");
    EXPECT_EQ(server.requests()[1].header("Cookie"), "SID=s1; BROKERID=b1");

    server.set_broker(BrokerMode::NoSetCookie);
    server.set_answer("/webapp/", ServedAnswer{.body = "x"});
    auto bare = get(server, "/webapp/");
    ASSERT_TRUE(bare);
    EXPECT_NE(bare->body.find("window.location.reload"), std::string::npos);
    EXPECT_EQ(bare->get_header_value_count("Set-Cookie"), 1u);  // only the SID cookie

    server.set_broker(BrokerMode::Stubborn);
    auto stubborn = get(server, "/webapp/", "BROKERID=b1");
    ASSERT_TRUE(stubborn);
    EXPECT_NE(stubborn->body.find("MISSING COOKIE FOR BROKER"), std::string::npos);
}

// Installer answers can lie about their length, come chunked without one, be generated large,
// carry an HTML type or a failing status, and a cut connection fails only the requests asked.
TEST(WebAppServerFixture, InstallerAnswerShapes) {
    WebAppServer server;
    server.add_installer("short.msi", std::string(600, 's'), "application/x-msi", 1000);
    server.add_installer("long.msi", std::string(600, 'l'), "application/x-msi", 500);
    server.add_installer("page.msi", "<html>login</html>", "text/html; charset=utf-8");
    server.set_answer("/webapp/chunked.deb",
                      ServedAnswer{.chunked = true, .generated_size = 3 * 1024 * 1024 + 512 * 1024});
    server.set_answer("/webapp/gone.msi", ServedAnswer{.status = 500, .body = "erro"});

    // The announced 1000 bytes never all arrive: the client sees the connection end early.
    auto short_answer = get(server, "/webapp/short.msi");
    EXPECT_FALSE(short_answer);

    auto long_answer = get(server, "/webapp/long.msi");
    ASSERT_TRUE(long_answer);
    EXPECT_EQ(long_answer->get_header_value("Content-Length"), "500");
    EXPECT_EQ(long_answer->body, std::string(500, 'l'));

    auto page = get(server, "/webapp/page.msi");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

    auto chunked = get(server, "/webapp/chunked.deb");
    ASSERT_TRUE(chunked);
    EXPECT_FALSE(chunked->has_header("Content-Length"));
    ASSERT_EQ(chunked->body.size(), 3u * 1024 * 1024 + 512 * 1024);
    for (std::size_t i = 0; i < chunked->body.size(); i += 4099) {
        ASSERT_EQ(chunked->body[i], test::generated_byte(i)) << i;
    }

    auto gone = get(server, "/webapp/gone.msi");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 500);

    server.add_installer("flaky.msi", "ok");
    server.cut_next("/webapp/flaky.msi", 1);
    EXPECT_FALSE(get(server, "/webapp/flaky.msi"));
    auto retried = get(server, "/webapp/flaky.msi");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->body, "ok");
    EXPECT_EQ(server.requests_to("/webapp/flaky.msi").size(), 2u);
}

// The server stops with its owner: afterwards its port no longer gives its answers. (Another
// test's server may have taken the freed port, so only our own page counts.)
TEST(WebAppServerFixture, StopsInItsDestructor) {
    const std::string token = "pagina-" + std::to_string(std::random_device{}());
    uint16_t port = 0;
    {
        WebAppServer server;
        server.set_page(token);
        port = server.port();
        auto live = get(server, "/webapp/");
        ASSERT_TRUE(live);
        EXPECT_EQ(live->body, token);
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    auto after = client.Get("/webapp/");
    EXPECT_TRUE(!after || after->body != token);
}

}  // namespace
}  // namespace morvane
