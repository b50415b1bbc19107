// Portable rules for WebAgent processes; holds no platform code.
#include "procs.hpp"

#include <algorithm>
#include <thread>

#include "error.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

bool holds(const std::vector<ProcessInfo>& table, uint32_t pid) {
    return std::any_of(table.begin(), table.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Measuring the room left before the clock's end avoids an addition that could overflow. The
    // comparison stays in milliseconds, since turning a huge time-out into the clock's finer unit
    // could itself overflow.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room))
        return std::chrono::steady_clock::time_point::max();
    return now + timeout;
}

ProcessTable system_process_table() {
    // Filled by position, so the order must stay that of the struct's fields: read, kill, pause.
    return ProcessTable{list_processes, kill_process, wait_for_any_exit};
}

std::string normalize_process_name(std::string_view name_or_path) {
    const auto sep = name_or_path.find_last_of("/\\");
    std::string name =
        ascii_lower(sep == std::string_view::npos ? name_or_path : name_or_path.substr(sep + 1));
    // Cutting at the first dot also drops version parts: "C:\Tools\Web_Agent.2.1.exe" becomes
    // "web_agent" here and "web-agent" below.
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

bool matches_agent(const ProcessInfo& process, const std::vector<std::string>& agent_names) {
    const std::string name = normalize_process_name(process.name);
    for (const auto& candidate : agent_names)
        if (normalize_process_name(candidate) == name) return true;
    // When no name fits, the whole path decides, folders included, so "/opt/webagent/run" matches
    // even with an empty name list.
    if (!process.exe) return false;
    const std::string exe = ascii_lower(path_text(*process.exe));
    return exe.find("web-agent") != std::string::npos || exe.find("webagent") != std::string::npos;
}

std::vector<RunningAgent> running_agents(const std::vector<ProcessInfo>& processes,
                                         const std::vector<std::string>& agent_names) {
    std::vector<RunningAgent> out;
    for (const auto& p : processes)
        if (matches_agent(p, agent_names)) out.push_back(RunningAgent{p.pid, p.name, p.exe});
    return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Works on the text alone: nothing is looked up on disk, so links and ".." stay unresolved.
    auto canon = [](const std::filesystem::path& p) {
        std::string text = path_text(p);
        std::replace(text.begin(), text.end(), '\\', '/');
        while (!text.empty() && text.back() == '/') text.pop_back();
        return ascii_lower(text);
    };
    return canon(a) == canon(b);
}

StopPlan plan_stop(const std::vector<RunningAgent>& agents, const std::filesystem::path& target) {
    // Only a sole running agent that is the target itself is left alone. With the target and one
    // other running, both ids go into the plan; an agent with an unknown path never counts as the
    // target.
    if (agents.size() == 1 && agents.front().exe && same_path(*agents.front().exe, target))
        return StopPlan{{}, true};
    StopPlan plan;
    for (const auto& a : agents) plan.pids.push_back(a.pid);
    std::sort(plan.pids.begin(), plan.pids.end());
    return plan;
}

std::vector<uint32_t> terminate_and_wait(const ProcessTable& table, const std::vector<uint32_t>& pids,
                                         std::chrono::milliseconds timeout) {
    if (pids.empty()) return {};
    {
        const auto before = table.read();
        std::vector<uint32_t> killed;
        for (uint32_t pid : pids) {
            // Ids absent from the first reading are passed over, and a repeated id is killed once:
            // for 7, 7, 9 with 9 already gone, only 7 gets a kill.
            if (!holds(before, pid) || std::find(killed.begin(), killed.end(), pid) != killed.end()) continue;
            table.kill(pid);
            killed.push_back(pid);
        }
    }
    // Counted from after the kills, so the time they take does not use up the time-out.
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const auto now_table = table.read();
        std::vector<uint32_t> survivors;
        for (uint32_t pid : pids)
            if (holds(now_table, pid)) survivors.push_back(pid);
        const auto now = std::chrono::steady_clock::now();
        // Tested after the reading, so even a zero time-out gets one check after the kills.
        if (survivors.empty() || now >= deadline) return survivors;
        // The last check lands on the deadline instead of up to a step past it.
        const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(120), deadline - now));
        // The pause may end early and proves nothing by itself; the next reading decides.
        if (table.pause)
            table.pause(survivors, pause);
        else
            std::this_thread::sleep_for(pause);
    }
}

std::vector<uint32_t> terminate_and_wait(const std::vector<uint32_t>& pids,
                                         std::chrono::milliseconds timeout) {
    return terminate_and_wait(system_process_table(), pids, timeout);
}

void kill_children(const ProcessTable& table, uint32_t pid) {
    // Id 0 is the parent of the system's own roots, never of a started program.
    if (pid == 0) return;
    // One reading serves the whole loop, so it covers the children present at that moment. An
    // entry listed as its own parent is skipped, which keeps the process itself from being killed.
    for (const auto& p : table.read())
        if (p.parent == pid && p.pid != pid) table.kill(p.pid);
}

void kill_children(uint32_t pid) {
    kill_children(system_process_table(), pid);
}

}  // namespace morvane
