// The documents the store-saver fixture writes: number n is a pure function of n, and carries
// n in killTimeoutMs, so a reader can tell which one it found and compare it whole.
#pragma once

#include <cstdint>
#include <string>

#include "store.hpp"

namespace morvane::testing {

inline Config saver_document(uint64_t n) {
    Config c;
    c.settings.killTimeoutMs = n;
    c.settings.browserPath = "/opt/navegador-" + std::to_string(n);
    // Sizes vary from a few hundred bytes to tens of kilobytes, so kills land inside writes.
    const size_t count = 1 + n % 37;
    for (size_t i = 0; i < count; ++i) {
        Environment e;
        e.id = std::to_string(n) + "-" + std::to_string(i);
        e.name = "Ambiente " + std::to_string(i) + " ção";
        e.url = "https://servidor/" + std::to_string(n);
        e.notes = std::string(n % 11 * 97, char('a' + i % 26));
        e.createdAt = n * 1000 + i;
        c.environments.push_back(std::move(e));
    }
    c.versions.push_back(
        Version{std::to_string(n), "sem versão", "/lib/" + std::to_string(n) + "/web-agent"});
    return c;
}

}  // namespace morvane::testing
