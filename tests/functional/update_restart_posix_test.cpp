// A real program replaces itself with its next release and restarts as it; killed at any moment
// of the installation, its file is the old or the new program, never a torn one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "env_guard.hpp"
#include "piped_child.hpp"
#include "scratch_dir.hpp"
#include "update_server.hpp"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 200;
constexpr int kWorkers = 4;

using Child = testing::PipedChild;

// The environment of this process with MORVANE_HOME set to `home` (when given).
std::vector<std::string> environment_with_home(const std::optional<fs::path>& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!home || !std::string_view(*e).starts_with("MORVANE_HOME=")) env.emplace_back(*e);
    if (home) env.push_back("MORVANE_HOME=" + home->string());
    return env;
}

Child spawn_client(const fs::path& program, const std::optional<fs::path>& home = std::nullopt) {
    std::vector<std::string> env = environment_with_home(home);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return testing::spawn_piped({program.string(), "install"}, envp.data());
}

// Everything the child writes until it ends, at most 60 s; its exit status.
std::pair<std::string, int> finish(Child child) {
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        pollfd p{child.out, POLLIN, 0};
        if (::poll(&p, 1, 1000) < 0) break;
        if (p.revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child.out);
    ::kill(child.pid, SIGKILL);  // only acts when the child outlived the deadline
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Written through a descriptor that no started program inherits, so starting the copy is not
// refused as busy because a worker's child still holds it open.
void install_copy(const std::string& bytes, const fs::path& to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ::chmod(to.c_str(), 0755);
}

class UpdateRestart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "ca");
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "home");
        const auto certs = testing::make_test_authority(dir / "ca");
        server = std::make_unique<testing::UpdateServer>(certs);
        const auto key = testing::MinisignKey::make(dir.path(), "release");
        old_bytes = testing::read_bytes(fs::path(MORVANE_BIN_DIR) / "update-client-old");
        new_bytes = testing::read_bytes(fs::path(MORVANE_BIN_DIR) / "update-client-new");
        ASSERT_NE(old_bytes, new_bytes);
        testing::write_file(dir / "package", new_bytes);
        const std::string signature = key.sign(dir / "package", "timestamp:1\tfile:client\tversion:0.5.0");
        const nlohmann::json manifest = {
            {"version", "0.5.0"},
            {"platforms",
             {{"linux-x86_64-elf", {{"url", server->url("/client-0.5.0")}, {"signature", signature}}}}}};
        server->set("/morvane/latest.json", {200, manifest.dump(), "application/json"});
        // Pauses between pieces make the download a good part of the run, so kills land in it.
        const int pause = new_bytes.size() < (4u << 20) ? 1 : 0;
        server->set("/client-0.5.0", {200, new_bytes, "application/octet-stream", false, pause});
        env.set("MORVANE_UPDATE_URL", server->url("/morvane/latest.json"));
        env.set("SSL_CERT_FILE", certs.authority_cert.string());
        env.set("CURL_CA_BUNDLE", std::nullopt);
        env.set("MORVANE_HOME", (dir / "home").string());
        env.set("UPDATE_CLIENT_PUBKEY", key.pubkey);
    }

    testing::ScratchDir dir;
    testing::EnvGuard env;
    std::unique_ptr<testing::UpdateServer> server;
    std::string old_bytes, new_bytes;
    fs::path program = dir / "app" / "client";
};

// The old release finds the new one, downloads it with progress, installs it and comes back
// as the new release, which then finds nothing newer.
TEST_F(UpdateRestart, RestartsAsTheNewRelease) {
    install_copy(old_bytes, program);
    auto [out, status] = finish(spawn_client(program));
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.starts_with("current 0.4.6\noffered 0.5.0\nprogress ")) << out.substr(0, 200);
    EXPECT_TRUE(out.ends_with("progress " + std::to_string(new_bytes.size()) + " " +
                              std::to_string(new_bytes.size()) + "\ncurrent 0.5.0\nnone\n"))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_TRUE(testing::read_bytes(program) == new_bytes);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "app")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"client"});
}

// Killed during the download, the check or the rename, the program's path holds one whole
// release.
TEST_F(UpdateRestart, KilledInstallLeavesOldOrNew) {
    install_copy(old_bytes, program);
    const auto start = Clock::now();
    auto [out, status] = finish(spawn_client(program));
    ASSERT_EQ(status, 0) << out;
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

    // Workers of their own folders share the server, so the loop stays short in slow builds.
    std::mutex mutex;
    int old_left = 0, new_left = 0;
    std::vector<std::string> failures;
    auto worker = [&](int w) {
        const fs::path folder = dir / ("w" + std::to_string(w));
        const fs::path copy = folder / "app" / "client";
        fs::create_directories(folder / "app");
        fs::create_directories(folder / "home");
        std::mt19937 random(20261227 + w);
        std::uniform_int_distribution<long> moment(0, whole.count() * 11 / 10);
        for (int i = 0; i < kKills / kWorkers; ++i) {
            install_copy(old_bytes, copy);
            Child child = spawn_client(copy, folder / "home");
            if (child.pid <= 0) {
                std::lock_guard lock(mutex);
                failures.push_back("spawn failed");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            ::kill(child.pid, SIGKILL);
            finish(child);
            const std::string now = testing::read_bytes(copy);
            std::lock_guard lock(mutex);
            if (now == old_bytes)
                ++old_left;
            else if (now == new_bytes)
                ++new_left;
            else
                failures.push_back("torn program: " + std::to_string(now.size()) + " bytes");
            // A kill between naming the new file and the rename leaves that name; nothing else.
            for (const auto& e : fs::directory_iterator(folder / "app"))
                if (e.path() != copy) {
                    if (!e.path().filename().string().starts_with(".client.update-"))
                        failures.push_back("left behind: " + e.path().string());
                    fs::remove(e.path());
                }
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker, w);
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(old_left + new_left, kKills);
    std::printf("kills: %d, old program left: %d, new program left: %d\n", kKills, old_left, new_left);
    EXPECT_GT(old_left, 0);
    EXPECT_GT(new_left, 0);
}

}  // namespace
}  // namespace morvane
