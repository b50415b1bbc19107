// Verifying a signed update package against `minisign -V` on the same file, and the memory the
// prehashed check needs for a small and a large package (it should not grow with the package).
// Usage: update_verify_bench [MiB] [rounds]
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "random_file.hpp"
#include "scratch_dir.hpp"
#include "update_sign.hpp"

namespace fs = std::filesystem;
using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

// Binary mode keeps the bytes exactly as they are in the file, which matters for keys and
// signatures that are encoded again afterwards.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string base64(const std::string& bytes) {
    // The encoded length counts the closing NUL that libsodium writes, so the string is one byte
    // too long until the resize below. For 3 bytes that is 5: 4 characters and the NUL, which is
    // then cut off.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Runs `fn` in a child; its wall time and peak resident memory (KiB), or a negative time on failure.
template <class F>
std::pair<double, long> in_child(F fn) {
    const auto start = Clock::now();
    pid_t pid = ::fork();
    // The child leaves through `_exit`, so it neither flushes output buffers copied from the
    // parent nor runs the parent's exit handlers. The exit code carries the result back: 0 for
    // true, 1 for false.
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int status = 0;
    // `wait4` fills this with the usage of this one child, so the peak of one round does not carry
    // over into the next.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // A child ended by a signal counts as failed too, because it has no exit code to read.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {ok ? s : -1.0, usage.ru_maxrss};
}

// Replaces the calling process, so it must run inside `in_child`. It returns only when the program
// could not be started; the 127 then makes the caller's comparison with 0 false and the child
// exits with 1. `args` is taken by value because `execvp` wants writable, NUL-terminated strings.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    return 127;
}

// Takes the element at half the size, so 7 rounds give the fourth smallest. The list must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    // A negative result is a failure; 1 only says that the library was initialised before.
    if (sodium_init() < 0) return 1;
    testing::ScratchDir dir;
    const fs::path pub = dir / "k.pub", key = dir / "k.key";
    // `-W` makes a key without a password, so that neither this step nor the signing below stops
    // at a prompt.
    if (std::system(
            ("minisign -G -f -W -p " + pub.string() + " -s " + key.string() + " >/dev/null").c_str()) != 0)
        return 1;
    // The check gets the whole key file in base64, comment line included, while `minisign -P` gets
    // only the key.
    const std::string pubkey = base64(slurp(pub));
    // Takes the second line of the key file, the one after the comment: it cuts up to the first
    // line break, then keeps what comes before the next.
    const std::string pubkey_line = [&] {
        std::string t = slurp(pub);
        t = t.substr(t.find('\n') + 1);
        return t.substr(0, t.find('\n'));
    }();

    std::printf("package  minisign -V  morvane  ratio  peak RSS minisign / morvane (KiB)\n");
    // The small package is 1 MiB; comparing its peak memory with that of the large one shows
    // whether memory grows with size.
    for (size_t size : {size_t{1}, mib}) {
        const fs::path file = dir / ("package-" + std::to_string(size));
        // Seeding again for each size makes every run sign and verify the same bytes.
        std::mt19937_64 rng(42);
        write_random(file, size << 20, rng);
        const std::string sig = file.string() + ".minisig";
        if (std::system(("minisign -S -s " + key.string() + " -m " + file.string() + " -x " + sig +
                         " -t 'version:1.0.0' >/dev/null")
                            .c_str()) != 0)
            return 1;
        // The version given here is the one written into the signature's trusted comment above.
        const SignatureCheck check{pubkey, base64(slurp(sig)), SemVer::parse("1.0.0")};
        std::vector<double> tool, ours;
        long tool_rss = 0, our_rss = 0;
        for (int i = 0; i <= rounds; ++i) {  // round 0 warms the page cache and is not counted
            auto [t, t_rss] = in_child([&] {
                return run({"minisign", "-V", "-q", "-P", pubkey_line, "-x", sig, "-m", file.string()}) == 0;
            });
            // This side is a forked child too, so both times include a fork; the tool's also
            // includes loading its program.
            auto [o, o_rss] = in_child([&] { return static_cast<bool>(verify_package_file(file, check)); });
            // Checked before round 0 is skipped, so a failure in the warm-up ends the run as well.
            if (t < 0 || o < 0) {
                std::fprintf(stderr, "verification failed\n");
                return 1;
            }
            if (i == 0) continue;
            tool.push_back(t);
            ours.push_back(o);
            // Memory is kept as the highest peak of the counted rounds, unlike the times, which
            // are medians.
            tool_rss = std::max(tool_rss, t_rss);
            our_rss = std::max(our_rss, o_rss);
        }
        std::printf("%4zu MiB  %9.1f ms  %6.1f ms  %.2fx  %ld / %ld\n", size, median(tool) * 1e3,
                    median(ours) * 1e3, median(ours) / median(tool), tool_rss, our_rss);
    }
    return 0;
}
