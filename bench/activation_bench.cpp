// The activation's own time: from `activate` to its reply through the dispatcher, less the
// launch's 2 s early watch (the agent starts listening inside it), beside activation_script.sh
// doing the same steps with pkill, setsid and curl, less the agent's own time to listen.
// Each round switches between two copies of the test agent on one port, so both sides stop
// the running copy, start the other, wait for its port and open the address.
// The launch stops every program whose path holds "web-agent": on a machine shared with
// running tests, give it a process table of its own with `unshare -rpf --mount-proc`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app.hpp"
#include "fake_host.hpp"
#include "launcher.hpp"
#include "library_fixtures.hpp"
#include "loopback_port.hpp"
#include "procs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::fixtures::write_file;
using morvane::test::free_port;

constexpr int kRounds = 8;
constexpr double kEarlyWatchMs = 2000.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool port_answers(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void kill_all_under(const fs::path& root) {
    for (const auto& p : morvane::list_processes())
        if (p.exe && p.exe->string().starts_with(root.string())) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The agent's own time from its start to an answering port.
double agent_listen_ms(const fs::path& exe, uint16_t port) {
    const auto start = Clock::now();
    const pid_t pid = spawn({exe.string(), "--tray", "--port", std::to_string(port)});
    while (!port_answers(port) && ms_since(start) < 10000) {
    }
    const double took = ms_since(start);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return took;
}

}  // namespace

int main() {
    namespace m = morvane;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path agent = bin / "web-agent";
    const fs::path script = fs::path(MORVANE_BENCH_DIR) / "activation_script.sh";
    if (!fs::exists(agent)) {
        std::fprintf(stderr, "the test agent %s is missing\n", agent.c_str());
        return 1;
    }
    m::testing::ScratchDir dir;
    ::setenv("MORVANE_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // A name of our own and no "web-agent" in the paths: only these copies count as agents.
    const std::string name = "agbench-" + std::to_string(::getpid() % 10000);
    const fs::path exe_a = dir / "a" / name;
    const fs::path exe_b = dir / "b" / name;
    for (const auto& exe : {exe_a, exe_b}) {
        fs::create_directories(exe.parent_path());
        fs::copy_file(agent, exe);
        write_file(exe.parent_path() / "agent-mode", "listen\n");
    }
    const fs::path browser = dir / "browser" / "open";
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened\"\n", true);
    const uint16_t port = free_port();
    const std::string url = "http://127.0.0.1:1/webapp/";

    m::Config config;
    config.settings.browserPath = browser;
    config.settings.agentProcessNames = {name};
    config.settings.keepLibrary = false;
    config.versions.push_back(m::Version{"a", "1.1.0", exe_a, m::kThisOs, port, 1, false, "1.1.0"});
    config.versions.push_back(m::Version{"b", "1.1.0", exe_b, m::kThisOs, port, 1, false, "1.1.0"});
    m::Environment env;
    env.id = "e";
    env.name = "Bench";
    env.url = url;
    env.versionId = "a";
    env.createdAt = 1;
    config.environments.push_back(env);
    fs::create_directories(dir / "home");
    if (!m::save_config(dir / "home" / "config.json", config)) return 1;
    // The activation launches through the store's system operations: the real machine, where
    // only this run's copies carry the agents' name.
    auto store = m::open_store_at(dir / "home" / "config.json", m::make_real_system());
    if (!store) return 1;

    std::vector<double> listen;
    for (int i = 0; i < kRounds; ++i) listen.push_back(agent_listen_ms(exe_a, port));
    const double listen_ms = median(listen);
    std::printf("agent's own time to listen: %.1f ms (median of %d)\n", listen_ms, kRounds);

    m::testing::FakeHost host;
    m::install_app_state(host, std::move(store.value()));
    auto state = m::app_state(host);

    // With a copy running, both sides stop it first; without, they only start and open.
    for (const bool stop_first : {true, false}) {
        std::vector<double> ours, scripted;
        kill_all_under(dir.path());
        for (int i = 0; i <= kRounds; ++i) {
            if (!stop_first) kill_all_under(dir.path());
            {
                auto guard = m::lock_store(*state);
                guard.value()->config.environments[0].versionId = i % 2 ? "b" : "a";
            }
            const auto start = Clock::now();
            auto call = host.invoke("activate", {{"id", "e"}});
            host.run_until([&] { return call->replies > 0; }, std::chrono::seconds(60));
            const double took = ms_since(start);
            if (!call->ok) {
                std::fprintf(stderr, "activation failed: %s\n", call->json.c_str());
                return 1;
            }
            if (i > 0) ours.push_back(took);  // the first round has nothing to stop
        }
        // The core's launch sequence alone, with the same plan, to tell its waits from ours.
        std::vector<double> bare;
        kill_all_under(dir.path());
        for (int i = 0; i <= kRounds; ++i) {
            if (!stop_first) kill_all_under(dir.path());
            m::LaunchPlan plan;
            {
                auto guard = m::lock_store(*state);
                guard.value()->config.environments[0].versionId = i % 2 ? "b" : "a";
                plan = m::launch_plan(*guard.value(), "e").value();
            }
            m::RealSystem system;
            const auto start = Clock::now();
            auto report = m::launch(system, plan.environment, plan.version, plan.settings);
            const double took = ms_since(start);
            if (!report) return 1;
            if (i > 0) bare.push_back(took);
        }
        kill_all_under(dir.path());
        if (stop_first) {
            spawn({exe_b.string(), "--tray", "--port", std::to_string(port)});
            while (!port_answers(port)) {
            }
        }
        for (int i = 0; i < kRounds; ++i) {
            if (!stop_first) kill_all_under(dir.path());
            const fs::path& next = i % 2 ? exe_b : exe_a;
            const auto start = Clock::now();
            const pid_t sh = spawn(
                {"sh", script.string(), name, next.string(), std::to_string(port), browser.string(), url});
            int status = 0;
            ::waitpid(sh, &status, 0);
            scripted.push_back(ms_since(start));
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // the stopped copy, handed to us
            }
        }
        kill_all_under(dir.path());

        const double ours_ms = median(ours) - kEarlyWatchMs;
        const double script_ms = median(scripted) - listen_ms;
        std::printf("%s\n", stop_first ? "stopping the running copy first:" : "nothing running before:");
        std::printf("  activate to reply: %.1f ms, less the 2 s watch: overhead %.1f ms\n", median(ours),
                    ours_ms);
        std::printf("  script: %.1f ms, less the agent's time to listen: overhead %.1f ms\n",
                    median(scripted), script_ms);
        std::printf("  the launch sequence alone: %.1f ms; the activation around it: %.1f ms\n", median(bare),
                    median(ours) - median(bare));
        std::printf("  ratio ours/script: %.2f (goal <= 1.0, and ours <= 50 ms)\n",
                    script_ms > 0 ? ours_ms / script_ms : 0);
    }
    return 0;
}
