// The WebAgent library: import and unpacking, version probing, upkeep.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "result.hpp"
#include "store.hpp"

namespace morvane {

// Whether the path is named like a WebAgent executable.
bool is_webagent_executable(const std::filesystem::path& path);

}  // namespace morvane
