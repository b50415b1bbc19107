// Discovery and stopping of running WebAgent processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane {

// One entry of the process table.
struct ProcessInfo {
    uint32_t pid = 0;
    std::string name;
    std::optional<std::filesystem::path> exe;  // absent when the process could not be read
    uint32_t parent = 0;
    bool operator==(const ProcessInfo&) const = default;
};

}  // namespace morvane
