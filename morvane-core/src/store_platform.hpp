// What the config store and the library need from the file system; store_linux.cpp and
// store_windows.cpp implement it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace morvane::platform {

// The variable's value as UTF-8; none when it is unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

// The data directory when MORVANE_HOME, APPDATA and USERPROFILE all fail.
std::filesystem::path default_data_dir();

// The whole file's bytes, or the operating system's error text. Only a regular file is read.
Result<std::string, std::string> read_file(const std::filesystem::path& path);

// Which step of a replacing write failed, with the system's words.
struct WriteFailure {
    enum class Step { Temporary, Rename };
    Step step = Step::Temporary;
    std::string error;
};

// Writes `content` and a line feed to `temporary`, puts it on the disk, then renames it over
// `target` in one step and makes the rename itself durable.
Result<Unit, WriteFailure> replace_file(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target, std::string_view content);

// Which side of a file copy failed, with the system's words.
struct CopyFailure {
    enum class Side { Source, Target };
    Side side = Side::Source;
    std::string error;
};

enum class Durable { No, Yes };

// Copies a regular file to `target` (made, or emptied when it is a file), with the source's
// permissions; with Durable::Yes the copy is on the disk before this returns. A failure names the
// side that failed in the system's words (a full disk is the target's lack of space, not an
// input/output error), and a partly written target is removed.
Result<Unit, CopyFailure> copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                    Durable durable);

}  // namespace morvane::platform
