// The throw-away authority: a loopback HTTPS server with its certificate is trusted by a client
// that trusts the authority, and refused by one that trusts another.
#include "test_authority.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "scratch_dir.hpp"

namespace {

using morvane::testing::make_test_authority;
using morvane::testing::ScratchDir;

TEST(TestAuthority, ServerTrustedOnlyByItsOwnAuthority) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    // Each authority gets its own folder, and the server uses only the first one's certificate and
    // key.
    const auto mine = make_test_authority(dir / "a");
    const auto other = make_test_authority(dir / "b");

    httplib::SSLServer server(mine.server_cert.c_str(), mine.server_key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // Binding before the thread starts makes the port known here. The checks that can end the test
    // early also come before the thread, which must be joined before it is destroyed.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&] { server.listen_after_bind(); });
    // Waits up to 5000 pauses of 1 ms, about five seconds, for the server to run.
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    struct Case {
        const char* host;
        std::filesystem::path trust;
        bool served;
    };
    // The last case repeats the first host and changes only the trusted authority, so a refusal
    // there comes from the trust check.
    const Case cases[] = {
        {"127.0.0.1", mine.authority_cert, true},
        {"localhost", mine.authority_cert, true},
        {"127.0.0.1", other.authority_cert, false},
    };
    for (const auto& c : cases) {
        httplib::SSLClient client(c.host, port);
        client.set_ca_cert_path(c.trust.c_str());
        client.enable_server_certificate_verification(true);
        const auto res = client.Get("/");
        EXPECT_EQ(static_cast<bool>(res), c.served) << c.host << " " << c.trust;
        if (res && c.served) {
            EXPECT_EQ(res->body, "ok");
        }
    }
    // listen_after_bind blocks until the server stops, so joining first would wait forever.
    server.stop();
    loop.join();
}

}  // namespace
