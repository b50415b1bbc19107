// The launch sequence and the browser and address rules; holds no platform code.
#include "launcher.hpp"

#include <algorithm>
#include <thread>

#include "unicode.hpp"
#include "winproc.hpp"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

// The extension includes its dot, and case is ignored, so "Browser.APP" counts too.
bool has_app_extension(const std::filesystem::path& p) {
    return ascii_iequals(path_text(p.extension()), ".app");
}

// The search resumes where the text closed up, so a match formed there by the removal goes too.
// The searched text must not be empty: it would be found at the same place for ever.
void erase_all(std::string& text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

std::string join_ids(const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) {
        if (!out.empty()) out += ", ";
        out += std::to_string(id);
    }
    return out;
}

// A duration from the settings; values beyond what the clock can count mean "wait for ever".
std::chrono::milliseconds setting_ms(uint64_t ms) {
    constexpr auto kMax = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
    // The limit is applied before the cast, as a value above the signed range could turn into a
    // negative wait.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

// Whether the port answers before the start. A stopped process's listening socket can be let go
// a moment after the process has left the table, so once every stopped agent has ended the port
// is looked at again for a short while before another program is blamed for it.
bool port_still_busy(SystemOps& system, uint16_t port, bool stopped_all) {
    constexpr auto kRelease = std::chrono::milliseconds(120);
    constexpr auto kStep = std::chrono::milliseconds(10);
    if (!system.port_busy(port)) return false;
    // Without a complete stop there is no closing socket to wait for, so a busy port is reported
    // at once.
    if (!stopped_all) return true;
    // At least one more look, however late the thread wakes.
    const auto deadline = Clock::now() + kRelease;
    for (;;) {
        // Past the deadline the difference is negative and the sleep returns at once. The port is
        // looked at before the deadline check, so the last look comes after the wait.
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - Clock::now()));
        if (!system.port_busy(port)) return false;
        if (Clock::now() >= deadline) return true;
    }
}

}  // namespace

std::string_view browser_route_name(BrowserRoute route) {
    switch (route) {
        case BrowserRoute::Tab: return "tab";
        case BrowserRoute::Configured: return "configured";
        case BrowserRoute::Default: return "default";
    }
    return "default";
}

// For reading only: arguments are joined without quotes, so one that holds spaces cannot be told
// apart from two.
std::string command_line_text(const LaunchCommand& command) {
    std::string text = path_text(command.program);
    for (const auto& a : command.args) text += " " + a;
    return text;
}

// An .app on macOS is a folder, not a program file, so it has to go through "open -a". Other
// configured browsers are run directly with the address as their only argument; without one the
// system's own handler decides.
LaunchCommand browser_command(Os platform, const std::string& url,
                              const std::optional<std::filesystem::path>& browser) {
    if (browser) {
        if (platform == Os::Macos && has_app_extension(*browser))
            return LaunchCommand{"open", {"-a", path_text(*browser), url}};
        return LaunchCommand{*browser, {url}};
    }
    switch (platform) {
        case Os::Windows: return LaunchCommand{"rundll32", {"url.dll,FileProtocolHandler", url}};
        case Os::Macos: return LaunchCommand{"open", {url}};
        case Os::Linux: return LaunchCommand{"xdg-open", {url}};
    }
    return LaunchCommand{"xdg-open", {url}};
}

// A configured browser that is already running is used even when usable is not Yes, since the
// running process shows that it works. If it is not running, only Yes keeps it; otherwise the
// system default opens the page.
BrowserChoice choose_browser_route(Os platform, const std::string& url,
                                   const std::optional<std::filesystem::path>& browser, BrowserUsable usable,
                                   const std::vector<ProcessInfo>& processes) {
    if (!browser) return BrowserChoice{browser_command(platform, url, std::nullopt), BrowserRoute::Default};

    const std::filesystem::path resolved = resolve_executable(*browser);
    std::string file = path_text(resolved.filename());
    // A resolved path with no file name falls back to the name in the configured path.
    if (file.empty()) file = path_text(browser->filename());
    const std::string name = normalize_process_name(file);
    std::vector<std::string> wanted{name};
    // On Linux the command and the process often differ in name. With google-chrome-stable
    // configured, a process named google-chrome-stable or chrome counts as running.
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"google-chrome", "chrome"},  {"google-chrome-stable", "chrome"},  {"google-chrome-beta", "chrome"},
        {"microsoft-edge", "msedge"}, {"microsoft-edge-stable", "msedge"}, {"chromium-browser", "chromium"},
    };
    for (const auto& [from, to] : kAliases)
        if (name == from) wanted.emplace_back(to);

    const bool running = std::any_of(processes.begin(), processes.end(), [&](const ProcessInfo& p) {
        // The path is compared both as resolved and as configured. A process without a path, or
        // with another one, can still match by name below.
        if (p.exe && (same_path(*p.exe, resolved) || same_path(*p.exe, *browser))) return true;
        const std::string own = normalize_process_name(p.name);
        // Without the empty check, a process with no name would match a configured browser whose
        // name also came out empty.
        return !own.empty() && std::find(wanted.begin(), wanted.end(), own) != wanted.end();
    });

    if (running) return BrowserChoice{browser_command(platform, url, browser), BrowserRoute::Tab};
    if (usable == BrowserUsable::Yes)
        return BrowserChoice{browser_command(platform, url, browser), BrowserRoute::Configured};
    return BrowserChoice{browser_command(platform, url, std::nullopt), BrowserRoute::Default};
}

// The key is all that stands before "=", or the whole piece without one. "Agent-Port=5" and a bare
// "agent-port" are dropped, while "agent-ports=5" stays.
bool keep_query_piece(std::string_view piece) {
    const std::string_view key = piece.substr(0, piece.find('='));
    return !ascii_iequals(key, "agent-port");
}

// The port goes first in the query, old agent-port pieces are dropped and the fragment stays last:
// "page?a=1&agent-port=5#top" with port 9000 becomes "page?agent-port=9000&a=1#top".
std::string with_agent_port(std::string_view url, uint16_t port) {
    std::string_view rest = trim_unicode_space(url);
    std::string_view fragment;
    // The fragment is cut off first, because a "?" after "#" belongs to the fragment and starts no
    // query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash);
        rest = rest.substr(0, hash);
    }
    std::string_view base = rest;
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        base = rest.substr(0, q);
        query = rest.substr(q + 1);
    }
    std::string out(base);
    out += "?agent-port=" + std::to_string(port);
    for (size_t start = 0;;) {
        const auto amp = query.find('&', start);
        const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // Empty pieces, as from "a=1&&b=2" or a trailing "&", are left out so that no doubled
        // separator is written.
        if (!piece.empty() && keep_query_piece(piece)) {
            out += '&';
            out += piece;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    out += fragment;
    return out;
}

// A missing port and port 0 both give the default. agent_command and launch both ask here, so the
// port the agent is told to use is the one launch waits on.
uint16_t agent_port(const Version& version) {
    return version.port && *version.port != 0 ? *version.port : kDefaultAgentPort;
}

LaunchCommand agent_command(const Version& version) {
    return LaunchCommand{version.executable, {"--tray", "--port", std::to_string(agent_port(version))}};
}

// The first matching cause wins, so the order of the tests matters: a text with both "permission
// denied" and "certificate" gets the permission advice. A text that matches none is quoted, and an
// empty one gets a sentence of its own.
std::string explain_early_exit(std::string_view console_text, std::string_view label) {
    // The prompts are matched exactly, with single spaces, so whitespace is collapsed before they
    // are erased.
    std::string text = collapse_whitespace(console_text);
    for (std::string_view prompt :
         {"Pressione qualquer tecla para continuar. . .", "Pressione qualquer tecla para continuar...",
          "Press any key to continue . . .", "Press any key to continue..."})
        erase_all(text, prompt);
    const std::string detail(trim_unicode_space(text));
    // The lowered copy serves the tests only; the messages quote detail with its own case.
    const std::string lower = ascii_lower(detail);
    const std::string subject = "O WebAgent " + std::string(label);

    if (contains(lower, "no valid browser"))
        return subject +
               " não encontrou um navegador que saiba abrir. Instale o Edge, o Chrome ou o Firefox, ou "
               "escolha um "
               "deles em Configurações → Navegador.";
    // "port" and "in use" need not stand together, so "Port 9000 is already in use" matches as
    // well.
    if (contains(lower, "address already in use") || contains(lower, "eaddrinuse") ||
        (contains(lower, "port") && contains(lower, "in use")))
        return subject +
               " não conseguiu ouvir na porta: outro programa (talvez outro WebAgent) já está usando. "
               "Feche-o ou "
               "troque a porta da versão.";
    if (contains(lower, "access is denied") || contains(lower, "acesso negado") ||
        contains(lower, "permission denied"))
        return subject +
               " não teve permissão para iniciar. Confira o antivírus ou reimporte a versão em Versões.";
    if (contains(lower, "certificate") || contains(lower, "ssl") || contains(lower, "tls"))
        return subject + " falhou no certificado de segurança: “" + detail +
               "”. Reimporte a versão em Versões.";
    if (!detail.empty()) return subject + " parou com um erro: “" + detail + "”.";
    return subject + " parou ao iniciar sem dizer o motivo.";
}

// The steps run in a fixed order: stop other agents, check the port, start, wait for an answer,
// open the page. Only a missing executable, a failed start or an early exit ends in an error;
// other troubles become warnings in the report.
Result<ActivationReport, LaunchError> launch(SystemOps& system, const Environment& environment,
                                             const Version& version, const Settings& settings) {
    const auto started = Clock::now();
    ActivationReport report;
    report.environment = environment.name;
    report.version = version.label;
    report.port = agent_port(version);
    const uint16_t port = report.port;
    const auto kill_timeout = setting_ms(settings.killTimeoutMs);

    // Checked before anything is stopped, so a missing executable does not cost the user the
    // agents now running.
    if (!system.exists(version.executable))
        return Err{LaunchError{LaunchError::Kind::ExecutableNotFound, path_text(version.executable)}};

    if (version.os != kThisOs)
        report.warnings.push_back("a versão " + version.label + " está cadastrada para " +
                                  std::string(os_name(version.os)) + ", não para esta máquina");

    bool ready = false;
    bool stopped_all = false;
    if (settings.killOthers) {
        const auto agents = running_agents(system.processes(), settings.agentProcessNames);
        const StopPlan plan = plan_stop(agents, version.executable);
        // When only the wanted version runs and its port answers, it is kept and the start is
        // skipped. If the port is silent, the branch below stops it and a new one is started.
        if (plan.target_only && system.port_busy(port)) {
            report.alreadyRunning = true;
            ready = true;
        } else if (!agents.empty()) {
            std::vector<uint32_t> ids;
            for (const auto& a : agents) ids.push_back(a.pid);
            // Sorting also puts report.killed in ascending order, as it is filled by walking ids.
            std::sort(ids.begin(), ids.end());
            const auto survivors = system.terminate(ids, kill_timeout);
            for (uint32_t id : ids)
                if (std::find(survivors.begin(), survivors.end(), id) == survivors.end())
                    report.killed.push_back(id);
            // Stays false when there was nothing to stop, so port_still_busy does not wait for a
            // socket to be released.
            stopped_all = survivors.empty();
            if (!survivors.empty())
                report.warnings.push_back("não consegui encerrar o PID " + join_ids(survivors) +
                                          " a tempo; ele pode disputar a porta");
        }
    } else {
        report.warnings.emplace_back("encerramento automático desativado nas configurações");
    }

    if (!report.alreadyRunning) {
        // A busy port only adds a warning; the start is still tried.
        if (port_still_busy(system, port, stopped_all))
            report.warnings.push_back(
                "a porta " + std::to_string(port) +
                " já está ocupada por outro processo; o WebAgent novo pode não conseguir ouvir "
                "nela");
        auto spawned = system.spawn_agent(agent_command(version));
        if (!spawned) return Err{std::move(spawned).error()};
        const uint32_t pid = spawned.value();

        // Any text here, even an empty one, means failure: the process is told to end, and the
        // result of that is dropped because the launch fails either way.
        if (auto text = system.early_output(pid)) {
            (void)system.terminate({pid}, kill_timeout);
            return Err{LaunchError{LaunchError::Kind::EarlyExit, explain_early_exit(*text, version.label)}};
        }
        report.startedPid = pid;

        const auto deadline = deadline_after(setting_ms(settings.startTimeoutMs));
        for (;;) {
            // An answering port is not enough, since another program may hold it. A process
            // running this version's executable must also be in the table, which is read only once
            // the port answers.
            if (system.port_busy(port)) {
                const auto table = system.processes();
                ready = std::any_of(table.begin(), table.end(), [&](const ProcessInfo& p) {
                    return p.exe && same_path(*p.exe, version.executable);
                });
                if (ready) break;
            }
            const auto now = Clock::now();
            // The deadline comes after the look at the port, so even a timeout of 0 gets one try.
            // Running out of time leaves ready false: the page stays closed, but the process is
            // not stopped and the report is returned.
            if (now >= deadline) {
                report.warnings.push_back("o WebAgent " + version.label + " não respondeu na porta " +
                                          std::to_string(port) +
                                          " dentro do tempo esperado; a página não foi aberta para não pedir "
                                          "instalação");
                break;
            }
            // The pause is cut to the time left: with 40 ms to go it sleeps 40, not 150.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(150), deadline - now));
        }
    }

    if (ready && settings.openBrowser) {
        // On the default port the address is only trimmed; any other port has to be written into
        // its query.
        const std::string url = port == kDefaultAgentPort ? std::string(trim_unicode_space(environment.url))
                                                          : with_agent_port(environment.url, port);
        // The agent is already up by now, so a browser that fails to open does not fail the
        // launch.
        auto opened = system.open_url(url, settings.browserPath);
        if (opened) {
            report.browserOpened = true;
            report.browserRoute = opened.value();
            report.openedUrl = url;
        } else {
            report.warnings.emplace_back("não consegui abrir o navegador; abra a URL manualmente");
        }
    }

    // Measured on the steady clock, so a change of the system time does not distort it.
    report.elapsedMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return report;
}

}  // namespace morvane
