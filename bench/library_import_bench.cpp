// Importing a ~100 MB .deb and .zip into the library, side by side with the plain tool unpacking
// the same file into a folder. Usage: library_import_bench [MiB] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "library.hpp"
#include "library_fixtures.hpp"
#include "random_file.hpp"

namespace fs = std::filesystem;
using namespace morvane;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, which wall-clock changes do not move, so a round cannot come out
// negative or skewed.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Works on its own copy, so sorting leaves the caller's list in round order. It takes the element
// at half the size: of 5 values the third smallest, of 4 the upper of the middle two. The list
// must hold at least one value, so at least one counted round has to run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One line of the result table; both times are medians in seconds.
struct Row {
    const char* name;
    double plain;
    double import;
};

// Times the plain tool and the import on the same package, one after the other in each round, and
// returns the medians. Both work in folders below `work` that are removed after each run, so each
// run starts with nothing unpacked.
Row measure(const char* name, const fs::path& package, const std::vector<std::string>& plain_argv_prefix,
            const fs::path& work, int rounds) {
    std::vector<double> plain, imported;
    for (int i = 0; i <= rounds; ++i) {  // round 0 warms the page cache and is not counted
        fs::path out = work / "plain-out";
        fs::path library = work / "library";
        std::vector<std::string> argv = plain_argv_prefix;
        // The placeholders are replaced only where they are a whole argument, so each tool can
        // take the archive and the folder in its own order.
        for (auto& a : argv) {
            if (a == "@OUT") a = out.string();
            if (a == "@IN") a = package.string();
        }
        // Only the tool is inside the timed span: making the folder comes before the clock starts,
        // removing it and `sync` come after the time is taken. The `sync` writes pending data out
        // so that the next run does not share the disk with it.
        auto run_plain = [&] {
            fs::create_directories(out);
            auto t0 = Clock::now();
            fixtures::must_run(argv);
            double t = seconds_since(t0);
            fs::remove_all(out);
            ::sync();
            return t;
        };
        auto run_import = [&] {
            auto t0 = Clock::now();
            auto result = import_to_library(package, library);
            double t = seconds_since(t0);
            // A reused entry did not unpack the package, so its time would say nothing about an
            // import; it ends the benchmark just as an error does.
            if (!result || result->reused) {
                std::fprintf(stderr, "import failed: %s\n",
                             result ? "reused" : result.error().text().c_str());
                std::exit(1);
            }
            // Without this the next round would find the package already in the library.
            fs::remove_all(library);
            ::sync();
            return t;
        };
        // Alternate which goes first so that neither always pays for the other's clean-up.
        double tp = 0, ti = 0;
        // Even rounds run the tool first, odd rounds the import. With 5 rounds the counted ones
        // are 1 to 5, so the import goes first in 1, 3 and 5.
        if (i % 2 == 0) {
            tp = run_plain();
            ti = run_import();
        } else {
            ti = run_import();
            tp = run_plain();
        }
        if (i > 0) {
            plain.push_back(tp);
            imported.push_back(ti);
        }
    }
    return {name, median(plain), median(imported)};
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    fixtures::TempDir tmp;
    fs::path payload = tmp.path() / "payload";
    fixtures::make_agent(payload, "1.0.24", {"libagent.so"});
    // The fixed seed gives the same bytes in every run, and one generator across the files keeps
    // their contents different from each other.
    std::mt19937_64 rng(42);
    const int kFiles = 10;
    for (int i = 0; i < kFiles; ++i) {
        // The division rounds down: 100 MiB gives 10 files of 10485760 bytes, while 1 MiB gives
        // files of 104857 bytes, 6 bytes short in total.
        write_random(payload / ("blob" + std::to_string(i) + ".bin"), mib * 1024 * 1024 / kFiles, rng);
    }
    fs::path deb = fixtures::build_deb(tmp.path(), payload, tmp.path() / "agent.deb");
    fs::path zip = fixtures::build_zip(payload, tmp.path() / "agent.zip");
    std::printf("payload %zu MiB in %d files; deb %.1f MB, zip %.1f MB; median of %d rounds\n", mib, kFiles,
                fs::file_size(deb) / 1e6, fs::file_size(zip) / 1e6, rounds);

    // `bsdtar -C` needs a folder that exists, which is why the plain run creates it beforehand.
    Row rows[] = {
        measure(".deb", deb, {"dpkg-deb", "-x", "@IN", "@OUT"}, tmp.path(), rounds),
        measure(".zip", zip, {"bsdtar", "-xf", "@IN", "-C", "@OUT"}, tmp.path(), rounds),
    };
    for (const auto& r : rows) {
        // The ratio is import over plain, so above 1 the import is slower: 2.2 s against 2.0 s
        // prints 1.100.
        std::printf("%s  plain %.3f s  import %.3f s  ratio %.3f\n", r.name, r.plain, r.import,
                    r.import / r.plain);
    }
    return 0;
}
