// Installation of a verified package over the running program, and its restart; each platform
// in a file of its own.
#pragma once

#include <filesystem>

#include "result.hpp"
#include "update_http.hpp"
#include "update_manifest.hpp"

namespace morvane {

// Downloads the package beside the running program, verifies it and puts it in the program's
// place in one rename. The program's file is unchanged on every failure.
[[nodiscard]] Status<std::string> download_and_install(const FoundUpdate& update,
                                                       const std::filesystem::path& program,
                                                       const ChunkFn& on_chunk);

// The running program's file, and a restart of it with its own arguments.
[[nodiscard]] std::filesystem::path running_program();
[[noreturn]] void restart_program(const std::filesystem::path& program);

}  // namespace morvane
