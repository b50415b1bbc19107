// The real system operations over the process and launch modules; holds no platform code.
#include <algorithm>
#include <thread>

#include "launcher.hpp"
#include "unicode.hpp"
#include "winproc.hpp"

namespace morvane {

std::unique_ptr<SystemOps> make_real_system() {
    return std::make_unique<RealSystem>();
}

std::vector<ProcessInfo> RealSystem::processes() {
    // This program is never a WebAgent, whatever its name or folder: stopping it would end the
    // activation that asked.
    auto table = list_processes();
    std::erase_if(table, [self = current_process_id()](const ProcessInfo& p) { return p.pid == self; });
    return table;
}

std::vector<uint32_t> RealSystem::terminate(const std::vector<uint32_t>& pids,
                                            std::chrono::milliseconds timeout) {
    return terminate_and_wait(pids, timeout);
}

Result<uint32_t, LaunchError> RealSystem::spawn_agent(const LaunchCommand& command) {
    std::optional<std::filesystem::path> folder;
    if (command.program.has_parent_path()) folder = command.program.parent_path();
    auto started = create_hidden_process(command.program, command.args, folder);
    if (started) return started.value();
    // A capture that cannot be made is the data folder's fault, not the agent's: say which.
    const StartFailure& failure = started.error();
    std::string detail;
    switch (failure.unmade) {
        case StartFailure::Unmade::Nothing: detail = command_line_text(command); break;
        case StartFailure::Unmade::CaptureFolder:
            detail = "não foi possível criar a pasta " + path_text(failure.folder);
            break;
        case StartFailure::Unmade::CaptureFile:
            detail = "não foi possível criar o registro do console em " + path_text(failure.folder);
            break;
    }
    return Err{LaunchError{LaunchError::Kind::Spawn, detail + ": " + failure.error.message()}};
}

Result<BrowserRoute, LaunchError> RealSystem::open_url(const std::string& url,
                                                       const std::optional<std::filesystem::path>& browser) {
    std::optional<std::filesystem::path> configured = browser;
    if (configured && configured->empty()) configured.reset();
    std::error_code ec;
    bool usable = false;
    if (configured) {
        // An application bundle is a folder; any other browser must be a file.
        usable = ascii_iequals(path_text(configured->extension()), ".app")
                     ? std::filesystem::is_directory(*configured, ec)
                     : std::filesystem::is_regular_file(*configured, ec);
    }
    const BrowserChoice choice = choose_browser_route(
        kThisOs, url, configured, usable ? BrowserUsable::Yes : BrowserUsable::No, list_processes());
    auto started = start_reaped_process(choice.command.program, choice.command.args);
    if (!started)
        return Err{LaunchError{LaunchError::Kind::Browser,
                               command_line_text(choice.command) + ": " + started.error().message()}};
    return choice.route;
}

bool RealSystem::exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> watch_early_output(const EarlyWatch& watch) {
    constexpr auto kStep = std::chrono::milliseconds(200);
    const auto deadline = watch.now() + std::chrono::seconds(2);
    for (;;) {
        // Looked at before the reading, so an agent that has ended is read once more after
        // its last word.
        const bool ended = !watch.running();
        if (auto text = watch.console(); text && !collapse_whitespace(*text).empty()) {
            // An ended agent's children have a new parent, and its id may be another's by now.
            if (!ended) watch.stop_children();
            return text;
        }
        const auto now = watch.now();
        if (ended || now >= deadline) return std::nullopt;
        // The last step is cut to the deadline, so the watch ends on it rather than a step after.
        watch.sleep(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    }
}

std::optional<std::string> RealSystem::early_output(uint32_t pid) {
    return watch_early_output(EarlyWatch{
        [pid] { return read_console_text(pid); },
        [pid] { return process_running(pid); },
        [pid] { kill_children(pid); },
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); },
    });
}

}  // namespace morvane
