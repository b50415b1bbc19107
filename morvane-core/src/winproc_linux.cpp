// Hidden launch on Linux: the program runs in a session of its own with its output captured
// to a file in the data directory, which stands in for the console Windows would give it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "error.hpp"
#include "store.hpp"
#include "winproc.hpp"

extern char** environ;

namespace morvane {

namespace {

constexpr size_t kMaxConsoleChars = 65536;

std::filesystem::path capture_file(const std::filesystem::path& dir, uint32_t pid) {
    return dir / ("agent-" + std::to_string(pid) + ".log");
}

// Running and not a zombie; a zombie's output is as gone as an ended console.
bool process_alive(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// Drops the captures of programs that no longer run, so the folder does not grow forever.
void prune_captures(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("agent-") || !name.ends_with(".log")) continue;
        const std::string digits = name.substr(6, name.size() - 10);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (digits.size() > 10 || process_alive(static_cast<uint32_t>(std::stoull(digits)))) continue;
        std::filesystem::remove(entry.path(), ec);
    }
}

// A fresh capture file under a temporary name; renamed once the program's id is known.
Result<int, StartFailure> open_capture(const std::filesystem::path& dir, std::string& temp_name) {
    using Unmade = StartFailure::Unmade;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    prune_captures(dir);
    std::string pattern = (dir / "agent-start-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        if (ec) return Err{StartFailure{ec, Unmade::CaptureFolder, dir}};
        return Err{StartFailure{std::error_code(errno, std::generic_category()), Unmade::CaptureFile, dir}};
    }
    temp_name = pattern;
    return fd;
}

// The first failure among the set-up calls of a spawn; 0 when all succeeded.
int first_failure(std::initializer_list<int> results) {
    for (int rc : results)
        if (rc != 0) return rc;
    return 0;
}

struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// A started program is this one's child: someone must collect its exit status, or it would
// stay behind as a zombie once it ends. Nobody waits for the thread.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is collected by nobody; it still ran.
    }
}

}  // namespace

Result<uint32_t, StartFailure> create_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_folder) {
    // The working folder changes before the program is looked up, so a relative path would
    // be read from the wrong place.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (ec) return Err{StartFailure{ec}};
    const std::string program_text = absolute.string();

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The capture is the agent's console: without it an early error could not be explained.
    std::string temp_capture;
    auto capture = open_capture(console_capture_dir(), temp_capture);
    if (!capture) return Err{std::move(capture).error()};
    const int capture_fd = capture.value();
    auto drop_capture = [&] {
        ::close(capture_fd);
        std::error_code ignored;
        std::filesystem::remove(temp_capture, ignored);
    };

    SpawnAttributes sa;
    // Own session: no terminal, no signal from this program's group; clean signal state.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGHUP);
    const int setup = first_failure({
        posix_spawnattr_setsigmask(&sa.attr, &empty),
        posix_spawnattr_setsigdefault(&sa.attr, &defaults),
        posix_spawnattr_setflags(&sa.attr,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_adddup2(&sa.actions, capture_fd, 1),
        posix_spawn_file_actions_adddup2(&sa.actions, capture_fd, 2),
        working_folder ? posix_spawn_file_actions_addchdir_np(&sa.actions, working_folder->c_str()) : 0,
        posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3),
    });
    if (setup != 0) {
        drop_capture();
        return Err{StartFailure{std::error_code(setup, std::system_category())}};
    }

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) {
        drop_capture();
        return Err{StartFailure{std::error_code(rc, std::system_category())}};
    }
    ::close(capture_fd);
    const auto id = static_cast<uint32_t>(pid);
    // Under its temporary name the capture could not be found by the program's id.
    std::filesystem::rename(temp_capture, capture_file(console_capture_dir(), id), ec);
    if (ec) std::filesystem::remove(temp_capture, ec);
    reap_in_background(pid);
    return id;
}

Status<std::error_code> start_reaped_process(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnAttributes sa;
    sigset_t empty;
    sigemptyset(&empty);
    const int setup = first_failure({
        posix_spawnattr_setsigmask(&sa.attr, &empty),
        posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK),
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3),
    });
    if (setup != 0) return Err{std::error_code(setup, std::system_category())};

    pid_t pid = 0;
    const int rc =
        ::posix_spawnp(&pid, argv_text.front().c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return Err{std::error_code(rc, std::system_category())};
    reap_in_background(pid);
    return ok_unit;
}

// The capture outlives the program, so what an ended agent wrote before it ended stays readable.
std::optional<std::string> read_console_text(uint32_t pid) {
    std::ifstream in(capture_file(console_capture_dir(), pid), std::ios::binary);
    if (!in) return std::nullopt;
    std::string raw(4 * kMaxConsoleChars, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<size_t>(in.gcount()));
    std::string text = valid_utf8(raw);
    // Keep the first 65536 characters, as a console read would.
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++chars > kMaxConsoleChars) {
            text.resize(i);
            break;
        }
    }
    return collapse_whitespace(text);
}

}  // namespace morvane
