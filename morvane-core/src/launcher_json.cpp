// The JSON form of the launch report.
#include <nlohmann/json.hpp>

#include "launcher.hpp"

namespace morvane {

// Builds the object key by key; ordered_json keeps insertion order, so the order of these
// assignments is the order of the keys in the output.
void to_json(nlohmann::ordered_json& j, const ActivationReport& r) {
    using J = nlohmann::ordered_json;
    // Replaces whatever j held, so no earlier key survives or comes first.
    j = J::object();
    j["environment"] = r.environment;
    j["version"] = r.version;
    j["port"] = r.port;
    j["killed"] = r.killed;
    j["alreadyRunning"] = r.alreadyRunning;
    j["startedPid"] = r.startedPid ? J(*r.startedPid) : J(nullptr);
    j["browserOpened"] = r.browserOpened;
    j["browserRoute"] = r.browserRoute ? J(std::string(browser_route_name(*r.browserRoute))) : J(nullptr);
    j["openedUrl"] = r.openedUrl ? J(*r.openedUrl) : J(nullptr);
    j["warnings"] = r.warnings;
    j["elapsedMs"] = r.elapsedMs;
}

}  // namespace morvane
