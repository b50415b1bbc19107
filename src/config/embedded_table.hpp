// The compiled form of the page files: what the build tool emits and the program reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane {

struct EmbeddedEntry {
    std::string_view key;                   // "/" and the path under ui/
    std::span<const unsigned char> brotli;  // the stored bytes
    std::size_t size = 0;                   // uncompressed size
};

// Hash sources of the scripts and styles written inline in one HTML file.
struct InlineHashes {
    std::string_view page;
    std::span<const std::string_view> scripts;
    std::span<const std::string_view> styles;
};

struct EmbeddedTable {
    std::span<const EmbeddedEntry> entries;
    // Perfect hash: slot embed_slot(key, seed, slots.size()) holds the entry's index plus one.
    std::span<const std::uint32_t> slots;
    std::uint64_t seed = 0;
    std::span<const std::string_view> script_hashes;
    std::span<const InlineHashes> page_hashes;
};

// FNV-1a over the key, mixed with the seed; the build tool searches the seed that makes
// the keys land in distinct slots.
constexpr std::uint64_t embed_hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

constexpr std::size_t embed_slot(std::string_view key, std::uint64_t seed, std::size_t slot_count) {
    return slot_count == 0 ? 0 : static_cast<std::size_t>(embed_hash(key, seed) % slot_count);
}

// The table of this build, generated from ui/ when the program is built.
const EmbeddedTable& compiled_ui_table();

}  // namespace morvane
