// The page's copy of the store.
#include <nlohmann/json.hpp>

#include "launcher.hpp"
#include "store.hpp"

namespace morvane {

// Collects the config, the running agents, the data path and any warning into one value, which the
// to_json overloads turn into ordered JSON. Without system operations in the store, no processes
// are queried.
StateSnapshot snapshot(const Store& store) {
    StateSnapshot out;
    if (store.ops)
        out.running = running_agents(store.ops->processes(), store.config.settings.agentProcessNames);
    out.config = store.config;
    out.dataPath = path_text(store.path);
    out.warning = store.warning;
    return out;
}

void to_json(nlohmann::ordered_json& j, const RunningAgent& agent) {
    j = nlohmann::ordered_json::object();
    j["pid"] = agent.pid;
    // The JSON library throws on invalid UTF-8 when it writes text out, so the name is passed
    // through valid_utf8 first.
    j["name"] = valid_utf8(agent.name);
    // An unknown path leaves the key out, whereas a missing warning below is written as null.
    if (agent.exe) j["exe"] = path_text(*agent.exe);
}

void to_json(nlohmann::ordered_json& j, const StateSnapshot& state) {
    j = nlohmann::ordered_json::object();
    j["config"] = to_ordered_json(state.config);
    // Set explicitly so that an empty list becomes [] and not null.
    j["running"] = nlohmann::ordered_json::array();
    for (const auto& a : state.running) j["running"].push_back(a);
    j["dataPath"] = state.dataPath;
    j["warning"] = state.warning ? nlohmann::ordered_json(*state.warning) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvane
