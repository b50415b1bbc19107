// The page's copy of the store.
#include "launcher.hpp"
#include "store.hpp"

namespace morvane {

StateSnapshot snapshot(const Store& store) {
    StateSnapshot out;
    if (store.ops)
        out.running = running_agents(store.ops->processes(), store.config.settings.agentProcessNames);
    out.config = store.config;
    out.dataPath = path_text(store.path);
    out.warning = store.warning;
    return out;
}

}  // namespace morvane
