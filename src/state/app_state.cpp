// The command error record and the locks of the shared state.
#include "app_state.hpp"

#include <nlohmann/json.hpp>

#include "host.hpp"

namespace morvane {

CommandError CommandError::from(const CoreError& error) {
    return CommandError{error.text(), {}, {}};
}

CommandError CommandError::from(const LibraryError& error) {
    return CommandError{error.text(), {}, {}};
}

std::string write_compact(const CommandError& error) {
    // The page receives a generic JSON value, whose keys come in alphabetical order.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (error.code) j["code"] = *error.code;
    j["message"] = error.message;
    if (error.suggested) j["suggested"] = *error.suggested;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<StoreGuard, CommandError> lock_store(AppState& state) {
    auto guard = state.store_mutex.lock();
    if (!guard) return Err{CommandError{kPoisonedText, {}, {}}};
    return std::move(*guard);
}

std::optional<SwitchGuard> try_lock_switch(AppState& state) {
    return state.switch_mutex.try_lock();
}

std::shared_ptr<AppState> app_state(Host& host) {
    return host.state().get<AppState>();
}

}  // namespace morvane
