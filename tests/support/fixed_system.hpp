// System operations of a simulated machine: a fixed process table and nothing else.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "launcher.hpp"
#include "store.hpp"

namespace morvane::testing {

class FixedSystem final : public SystemOps {
public:
    explicit FixedSystem(std::vector<ProcessInfo> table = {}) : m_table(std::move(table)) {}
    std::vector<ProcessInfo> processes() override { return m_table; }
    std::vector<uint32_t> terminate(const std::vector<uint32_t>&, std::chrono::milliseconds) override {
        return {};
    }
    Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand&) override {
        return Err{LaunchError{LaunchError::Kind::Spawn, "simulated"}};
    }
    Result<BrowserRoute, LaunchError> open_url(const std::string&,
                                               const std::optional<std::filesystem::path>&) override {
        return BrowserRoute::Default;
    }
    bool exists(const std::filesystem::path&) override { return false; }
    bool port_busy(uint16_t) override { return false; }
    std::optional<std::string> early_output(uint32_t) override { return std::nullopt; }

private:
    std::vector<ProcessInfo> m_table;
};

// A store in memory at a path nobody writes to, over a simulated machine.
inline Store memory_store(std::vector<ProcessInfo> table = {}) {
    Store store;
    store.path = "/nonexistent/morvane-test/config.json";
    store.ops = std::make_unique<FixedSystem>(std::move(table));
    return store;
}

}  // namespace morvane::testing
