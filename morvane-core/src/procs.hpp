// Discovery and stopping of running WebAgent processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// One entry of the process table.
struct ProcessInfo {
    uint32_t pid = 0;
    std::string name;
    std::optional<std::filesystem::path> exe;  // absent when the process could not be read
    uint32_t parent = 0;
    bool operator==(const ProcessInfo&) const = default;
};

// A running process recognised as a WebAgent.
struct RunningAgent {
    uint32_t pid = 0;
    std::string name;
    std::optional<std::filesystem::path> exe;
    bool operator==(const RunningAgent&) const = default;
};

// The WebAgent processes an activation must stop.
struct StopPlan {
    std::vector<uint32_t> pids;  // ascending
    bool target_only = false;    // the only WebAgent running is the one about to be launched
    bool operator==(const StopPlan&) const = default;
};

// The platform's process table: a full reading (ended processes left out) and a forced kill
// whose outcome is never examined. Held as two functions so the stopping rules can be driven
// by a simulated table.
struct ProcessTable {
    std::function<std::vector<ProcessInfo>()> read;
    std::function<void(uint32_t)> kill;
    // Sleeps for the duration, or less once one of the ids has ended; none: a plain sleep.
    std::function<void(const std::vector<uint32_t>&, std::chrono::milliseconds)> pause = {};
};

// The machine's own process table.
ProcessTable system_process_table();

// Every process of the machine, in the table's own order.
std::vector<ProcessInfo> list_processes();

// The id of this program's own process.
uint32_t current_process_id();

// Forced termination by id; nothing is awaited or checked.
void kill_process(uint32_t pid);

// Sleeps for `timeout`, waking early once any of the ids has ended, so a stop is seen as soon
// as it happens rather than at the next check.
void wait_for_any_exit(const std::vector<uint32_t>& pids, std::chrono::milliseconds timeout);

// Whether the table holds this one id (ended processes left out), without reading it whole.
bool process_running(uint32_t pid);

// File name only, ASCII lower case, cut at the first ".", "_" turned into "-".
std::string normalize_process_name(std::string_view name_or_path);

bool matches_agent(const ProcessInfo& process, const std::vector<std::string>& agent_names);

std::vector<RunningAgent> running_agents(const std::vector<ProcessInfo>& processes,
                                         const std::vector<std::string>& agent_names);

// Paths equal with "\" and "/" alike, trailing separators trimmed and ASCII case ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

StopPlan plan_stop(const std::vector<RunningAgent>& agents, const std::filesystem::path& target);

// The time `timeout` from now, held at the clock's end rather than overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Kills the listed processes once and waits until they are gone or the time-out has passed;
// returns the survivors in the order of the input.
std::vector<uint32_t> terminate_and_wait(const std::vector<uint32_t>& pids,
                                         std::chrono::milliseconds timeout);
std::vector<uint32_t> terminate_and_wait(const ProcessTable& table, const std::vector<uint32_t>& pids,
                                         std::chrono::milliseconds timeout);

// Kills the direct children of a process (not their descendants, not the process itself).
void kill_children(uint32_t pid);
void kill_children(const ProcessTable& table, uint32_t pid);

}  // namespace morvane
