// A simulated machine behind SystemOps: a process table, listening ports and a record of
// every call, so the launch sequence can be driven through any situation.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher.hpp"

namespace morvane::test {

// Answers the launcher's system calls from public fields that a test sets beforehand and inspects
// afterwards; each SystemOps call also appends its name to `calls`. Starting, stopping and probing
// share state: spawn_agent adds a table entry and leaves a pending start, terminate drops entries
// and listeners, and port_busy turns the pending start into a listener and counts down the ports
// of stopped processes. Delays are therefore measured in port probes, not in time.
class SimSystem : public SystemOps {
public:
    // The machine.
    std::vector<ProcessInfo> table;
    std::map<uint16_t, uint32_t> listeners;  // port -> owner pid (0: some foreign program)
    std::set<std::filesystem::path> files;   // what `exists` answers true for
    std::set<uint32_t> unkillable;
    int release_after_checks = 0;  // port probes a stopped process's port still answers

    // How the next started agent behaves.
    std::optional<LaunchError> spawn_error;
    std::optional<std::string> early_text;
    bool started_listens = true;
    bool started_shows_exe = true;  // false: the table cannot tell the started process's path
    int listen_after_checks = 1;    // port probes after the start before it listens
    uint32_t next_pid = 5000;

    // How opening an address goes.
    std::optional<LaunchError> browser_error;
    BrowserRoute route = BrowserRoute::Configured;

    // What was asked.
    std::vector<std::string> calls;
    std::vector<LaunchCommand> spawned;
    std::vector<std::vector<uint32_t>> terminated;
    std::vector<std::chrono::milliseconds> terminate_timeouts;
    std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> opened;

    void add_process(uint32_t pid, std::string name, std::optional<std::filesystem::path> exe) {
        table.push_back(ProcessInfo{pid, std::move(name), std::move(exe), 1});
    }

    std::vector<ProcessInfo> processes() override {
        calls.emplace_back("processes");
        return table;
    }

    std::vector<uint32_t> terminate(const std::vector<uint32_t>& pids,
                                    std::chrono::milliseconds timeout) override {
        calls.emplace_back("terminate");
        terminated.push_back(pids);
        terminate_timeouts.push_back(timeout);
        std::vector<uint32_t> survivors;
        for (uint32_t pid : pids) {
            // A survivor keeps its table entry and its ports. A pid that is not in the table
            // counts as stopped.
            if (unkillable.contains(pid)) {
                survivors.push_back(pid);
                continue;
            }
            std::erase_if(table, [pid](const ProcessInfo& p) { return p.pid == pid; });
            // Ports are found by their owner, so this must run before the erase below drops those
            // entries.
            for (const auto& [port, owner] : listeners)
                if (owner == pid) m_releasing[port] = release_after_checks;
            std::erase_if(listeners, [pid](const auto& l) { return l.second == pid; });
        }
        return survivors;
    }

    Result<uint32_t, LaunchError> spawn_agent(const LaunchCommand& command) override {
        calls.emplace_back("spawn_agent");
        // Recorded ahead of the error check, so failed starts appear here too, though they use up
        // no pid and leave the table alone.
        spawned.push_back(command);
        if (spawn_error) return Err{*spawn_error};
        const uint32_t pid = next_pid++;
        add_process(pid, command.program.filename().string(),
                    started_shows_exe ? std::optional(command.program) : std::nullopt);
        m_pending_pid = pid;
        // The port is read from the last argument, which must begin with a decimal number or stoi
        // throws.
        m_pending_port = static_cast<uint16_t>(std::stoi(command.args.back()));
        m_checks_left = listen_after_checks;
        return pid;
    }

    Result<BrowserRoute, LaunchError> open_url(const std::string& url,
                                               const std::optional<std::filesystem::path>& browser) override {
        calls.emplace_back("open_url");
        opened.emplace_back(url, browser);
        if (browser_error) return Err{*browser_error};
        return route;
    }

    bool exists(const std::filesystem::path& path) override {
        calls.emplace_back("exists");
        return files.contains(path);
    }

    bool port_busy(uint16_t port) override {
        calls.emplace_back("port_busy");
        // With listen_after_checks at 1, the first probe lowers the counter to 0 and finds the
        // port free; the second takes it to -1 and the agent listens. The decrement comes last in
        // the condition so that probes of other ports do not count.
        if (m_pending_pid && port == m_pending_port && started_listens && --m_checks_left < 0) {
            listeners[port] = m_pending_pid;
            m_pending_pid = 0;
        }
        // terminate has already erased the listener, so this countdown alone keeps the port busy:
        // with release_after_checks at 2, two probes answer true and the third falls through to
        // the map.
        if (auto releasing = m_releasing.find(port); releasing != m_releasing.end())
            if (releasing->second-- > 0) return true;
        return listeners.contains(port);
    }

    std::optional<std::string> early_output(uint32_t) override {
        calls.emplace_back("early_output");
        return early_text;
    }

    size_t count(std::string_view call) const {
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }

private:
    // 0 when no start is pending; a new start replaces one that is not listening yet.
    uint32_t m_pending_pid = 0;
    uint16_t m_pending_port = 0;
    int m_checks_left = 0;
    std::map<uint16_t, int> m_releasing;
};

}  // namespace morvane::test
