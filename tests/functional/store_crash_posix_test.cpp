/*
 * Runs a saver program against a config file, kills it with SIGKILL at random moments and checks
 * that the file still parses and equals a known document. Each of several threads has its own
 * scratch folder and repeats start, wait for the ready line, pause, kill, reap and check. The
 * number of the document found decides where the next saver starts, so the rounds of one worker
 * form a chain. Threads only collect failures as text; the test reports them after joining.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "piped_child.hpp"
#include "saver_documents.hpp"
#include "scratch_dir.hpp"
#include "store.hpp"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;

constexpr int kWorkers = 4;
constexpr int kKillsPerWorker = 250;

using Child = testing::PipedChild;

Child spawn_saver(const fs::path& config, uint64_t first) {
    return testing::spawn_piped(
        {std::string(MORVANE_BIN_DIR) + "/store-saver", config.string(), std::to_string(first)}, environ);
}

// Waits for the child's "ready" line, at most a few seconds.
bool wait_ready(int fd) {
    // The line may arrive in pieces, so reads are gathered up to the newline. A timeout, an error
    // or the end of the pipe counts as not ready.
    std::string got;
    while (got.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, size_t(n));
    }
    return got == "ready\n";
}

struct Outcome {
    int kills = 0;
    int mid_save = 0;  // kills after which a temporary file was left behind
    std::vector<std::string> failures;
};

// One worker: start the saver, let it run for a random moment, SIGKILL it, check the file.
Outcome run_worker(unsigned seed) {
    Outcome out;
    testing::ScratchDir dir;
    const fs::path config = dir / "config.json";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    uint64_t next = 0;
    for (int i = 0; i < kKillsPerWorker; ++i) {
        Child child = spawn_saver(config, next);
        if (child.pid < 0) {
            out.failures.push_back("could not start store-saver");
            return out;
        }
        const bool ready = wait_ready(child.out);
        if (ready) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        ::kill(child.pid, SIGKILL);
        // Reaping comes before the file is looked at, so the dead saver can no longer change it
        // during the check.
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.out);
        if (!ready) {
            out.failures.push_back("store-saver did not get ready");
            return out;
        }
        ++out.kills;
        if (fs::exists(dir / "config.json.tmp")) ++out.mid_save;

        auto read = read_config_text(testing::read_file(config));
        if (!read) {
            out.failures.push_back("kill " + std::to_string(i) +
                                   ": unparsable config.json: " + read.error().message);
            return out;
        }
        // The timeout field doubles as the document's number. If the last round found 41, this
        // saver started at 42, and finding 41 again fails. This relies on the ready line coming
        // after the first save.
        const uint64_t n = read->settings.killTimeoutMs;
        if (n < next || *read != testing::saver_document(n)) {
            out.failures.push_back("kill " + std::to_string(i) + ": config.json is not a saved document (" +
                                   std::to_string(n) + ")");
            return out;
        }
        next = n + 1;
    }
    return out;
}

// A saver killed at random moments always leaves one complete document it saved, never a torn one.
TEST(StoreCrash, KilledSaverLeavesAWholeDocument) {
    // Sized before the threads start, so each writes its own slot without a lock.
    std::vector<Outcome> outcomes(kWorkers);
    std::vector<std::thread> threads;
    const unsigned seed = std::random_device{}();
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back([&, w] { outcomes[size_t(w)] = run_worker(seed + unsigned(w)); });
    for (auto& t : threads) t.join();

    int kills = 0, mid_save = 0;
    for (const auto& o : outcomes) {
        kills += o.kills;
        mid_save += o.mid_save;
        for (const auto& f : o.failures) ADD_FAILURE() << f << " (seed " << seed << ")";
    }
    // A worker that gives up early also lowers this total, which should be 4 * 250 = 1000. The
    // mid-save count depends on timing and is only printed.
    EXPECT_EQ(kills, kWorkers * kKillsPerWorker);
    std::printf("%d kills, %d of them with a save in progress\n", kills, mid_save);
}

}  // namespace
}  // namespace morvane
