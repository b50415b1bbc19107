// Files of incompressible bytes for the benchmarks, from a generator the caller seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

inline void write_random(const std::filesystem::path& p, size_t bytes, std::mt19937_64& rng) {
    std::ofstream out(p, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < bytes;) {
        for (auto& w : block) w = rng();
        size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}
