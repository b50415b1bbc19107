// Hidden process launch and console reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.hpp"

namespace morvane {

// One argument as it must appear in a Windows command line.
std::string quote_arg(std::string_view arg);

// The quoted program followed by each quoted argument, separated by single spaces.
std::string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Why a hidden program did not start: the system's error, and what could not be made first
// where the program's output is captured to a file (its folder, or the file in that folder).
struct StartFailure {
    enum class Unmade { Nothing, CaptureFolder, CaptureFile };
    std::error_code error;
    Unmade unmade = Unmade::Nothing;
    std::filesystem::path folder;  // the capture folder, unless Nothing
};

// Starts a program hidden, detached from this program's fate, and returns its id. The started
// program keeps running after this one ends and is tracked by its id only.
[[nodiscard]] Result<uint32_t, StartFailure> create_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_folder);

// Starts an ordinary child process without a window and returns once it runs; a background
// thread waits for it to end so nothing is left behind. The program is searched on the path
// when it names no folder.
[[nodiscard]] Status<std::error_code> start_reaped_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);

// The text the process has written to its console so far, whitespace collapsed into single
// spaces, or nothing when it cannot be read. At most 65536 characters are read.
// Where the console is a capture file, what an ended program wrote stays readable.
std::optional<std::string> read_console_text(uint32_t pid);

// Where the output of hidden processes is captured on systems without a console to read:
// the folder "logs" in the data directory.
std::filesystem::path console_capture_dir();

// Splits at every run of whitespace and joins the pieces with single spaces.
// Invalid UTF-8 is replaced by U+FFFD first.
std::string collapse_whitespace(std::string_view text);

}  // namespace morvane
