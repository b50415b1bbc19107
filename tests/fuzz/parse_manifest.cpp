// The settings.json reader on arbitrary bytes: no crash, no sanitizer report, and a manifest it
// gives holds only safe installer names, lower-case hashes and keys in ascending byte order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = morvane::parse_manifest(body);
    if (!manifest) return 0;

    const auto& files = manifest->files;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!morvane::safe_installer_name(files[i])) __builtin_trap();
        if (std::any_of(files[i].hash.begin(), files[i].hash.end(),
                        [](char c) { return c >= 'A' && c <= 'Z'; }))
            __builtin_trap();
        if (i > 0 && !(files[i - 1].key < files[i].key)) __builtin_trap();
    }
    for (const auto os : {morvane::Os::Windows, morvane::Os::Macos, morvane::Os::Linux}) {
        for (const std::string_view arch : {"x86_64", "x86", "aarch64"}) {
            const auto* picked = morvane::pick_installer(files, os, arch);
            if (picked != nullptr && (picked < files.data() || picked >= files.data() + files.size()))
                __builtin_trap();
        }
    }
    return 0;
}
