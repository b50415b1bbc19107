// Reading the whole process table, against `ps -e -o pid,comm,ppid` reading the same table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "procs.hpp"

namespace {

// Each iteration reads the table afresh. `DoNotOptimize` keeps the compiler from dropping the
// result, and the count shown is that of the last iteration.
void list_processes_table(benchmark::State& state) {
    size_t count = 0;
    for (auto _ : state) {
        auto table = morvane::list_processes();
        count = table.size();
        benchmark::DoNotOptimize(table);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(list_processes_table)->Unit(benchmark::kMicrosecond);

// The timed loop covers starting a shell and `ps`, reading the output to its end and counting its
// lines.
void ps_table(benchmark::State& state) {
    size_t lines = 0;
    for (auto _ : state) {
        FILE* ps = ::popen("ps -e -o pid,comm,ppid", "r");
        if (!ps) {
            state.SkipWithError("ps could not start");
            return;
        }
        std::string out;
        char buf[8192];
        // Reads until `fread` returns 0, so `ps` can write its whole table before `pclose` waits
        // for it.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) out.append(buf, n);
        ::pclose(ps);
        lines = 0;
        for (char c : out) lines += c == '\n';
        benchmark::DoNotOptimize(out);
    }
    // The guard keeps empty output at 0, since 0 - 1 would wrap around in `size_t`.
    state.counters["processes"] = static_cast<double>(lines > 0 ? lines - 1 : 0);  // less the header
}
BENCHMARK(ps_table)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
