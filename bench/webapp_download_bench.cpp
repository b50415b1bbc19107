// Downloading a large installer over loopback with download_installer, side by side with
// `curl -s -o FILE URL`, and the growth of this process's resident memory during the download.
// Usage: webapp_download_bench [MiB] [rounds]
// The server runs in a child process so its buffers are not counted here.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"
#include "webapp.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The size of the one block the server repeats, and the most it hands over in a single call.
constexpr std::size_t kBlock = 256 * 1024;

// Runs in the child and never returns. It binds a free port first, then sends the number through
// the pipe, so the parent learns it only once the port belongs to this server. The block is
// static, which lets the content provider use it without a capture.
[[noreturn]] void serve(int port_pipe, uint64_t size) {
    static std::string block(kBlock, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    httplib::Server server;
    server.Get("/webapp/agent.deb", [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The body is the same block over and over, so a position in
                                     // the file maps to one in the block. At offset 300000 that is
                                     // 300000 - 262144 = 37856, and at most 224288 bytes follow
                                     // before the block ends. httplib calls again with the new
                                     // offset until the whole size is sent.
                                     const std::size_t at = offset % kBlock;
                                     const std::size_t n = std::min(length, kBlock - at);
                                     return sink.write(block.data() + at, n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Sends the raw bytes of the `int`, which is enough between two processes of the same program.
    // A failed bind sends a negative port, which the parent refuses.
    if (::write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(port_pipe);
    server.listen_after_bind();
    std::_Exit(0);
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The list must hold at least one value, so at least one counted round is needed; of 5 values it
// takes the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// kB from /proc/self/status.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon makes the whole key match, not just the start of a longer one. `strtol` then skips
    // the blanks before the number and stops at the unit.
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    // Tells a missing key apart from a real size of 0.
    return -1;
}

// Resets the peak resident size so VmHWM tells the peak from here on.
void reset_peak() {
    // Writing 5 to this file makes Linux set the peak back to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const uint64_t size = mib * 1024 * 1024;

    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The fork comes before any download, so the child holds none of the client's memory and the
    // parent none of the server's.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        serve(fds[1], size);
    }
    ::close(fds[1]);
    int port = 0;
    // Waits until the child has sent its port. The parent closed its own writing end above, so if
    // the child dies first the read ends with 0 bytes instead of waiting forever.
    if (::read(fds[0], &port, sizeof port) != sizeof port || port <= 0) return 1;
    ::close(fds[0]);

    morvane::testing::ScratchDir dir;
    const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/webapp/";
    const fs::path ours = dir / "ours.deb";
    const fs::path theirs = dir / "curl.deb";
    // The quotes keep the shell from splitting the path or the address.
    const std::string curl_command = "curl -s -o '" + theirs.string() + "' '" + page + "agent.deb'";
    morvane::AgentManifest manifest;
    manifest.version = {1, 0, 24};

    std::vector<double> ours_s, curl_s;
    long first_growth_kb = -1;
    long worst_growth_kb = 0;
    int failures = 0;
    for (int i = 0; i <= rounds; ++i) {  // round 0 warms up and is not counted, but its memory is
        std::error_code ec;
        // Both targets are removed so that each download writes a new file; the error code keeps a
        // missing file in round 0 from throwing.
        fs::remove(ours, ec);
        fs::remove(theirs, ec);

        // The current size is read first and the peak reset after it, both before the clock
        // starts. Afterwards the peak less this value is the growth: from 20000 kB to a peak of
        // 22048 kB it is 2048 kB, printed as 2.00 MiB.
        const long before = status_kb("VmRSS");
        reset_peak();
        auto t0 = Clock::now();
        // A client per download, as each activation makes its own.
        const auto got = morvane::download_installer(morvane::new_webapp_client(page), "agent.deb", ours,
                                                     nullptr, manifest);
        const double ours_time = seconds_since(t0);
        const long growth = status_kb("VmHWM") - before;
        // The size is compared as well, so a download cut short does not pass as a fast one.
        if (!got || fs::file_size(ours) != size) {
            std::fprintf(stderr, "download failed: %s\n", got ? "wrong size" : got.error().c_str());
            ++failures;
        }
        // The first download is kept apart because it also pays for memory that later rounds can
        // use again.
        if (i == 0) first_growth_kb = growth;
        worst_growth_kb = std::max(worst_growth_kb, growth);

        t0 = Clock::now();
        // The time includes starting a shell and curl, not the transfer alone.
        const int rc = std::system(curl_command.c_str());
        const double curl_time = seconds_since(t0);
        if (rc != 0 || fs::file_size(theirs, ec) != size) {
            std::fprintf(stderr, "curl failed\n");
            ++failures;
        }
        if (i > 0) {
            ours_s.push_back(ours_time);
            curl_s.push_back(curl_time);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const double o = median(ours_s);
    const double c = median(curl_s);
    std::printf("installer %llu MiB over loopback, median of %d rounds\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("download_installer %.3f s  curl %.3f s  ratio %.3f (goal <= 1.1)\n", o, c, o / c);
    std::printf("resident growth during a download: first %.2f MiB, worst %.2f MiB (goal < 4)\n",
                static_cast<double>(first_growth_kb) / 1024.0, static_cast<double>(worst_growth_kb) / 1024.0);
    // A failure does not stop the rounds; it shows in the exit code. Missing the goals printed
    // above does not change that code.
    return failures == 0 ? 0 : 1;
}
