// The adoption of installed WebAgents, the events of an activation, and the start-up sync.
#include <exception>
#include <iostream>

#include "activation.hpp"
#include "library.hpp"

namespace morvane {

void emit_step(Host& host, std::string_view text) {
    try {
        host.emit(kStepEvent, nlohmann::json(std::string(text)));
    } catch (...) {
        // Events are fire-and-forget: the page reloads its state on the next reply anyway.
    }
}

void emit_state_changed(Host& host) {
    try {
        host.emit(kStateChangedEvent, nullptr);
    } catch (...) {
    }
}

std::size_t adopt_installed_webagents(AppState& state) {
    const auto library = library_dir();
    std::size_t changed = 0;
    for (const auto& candidate : installed_candidates()) {
        // Unpacking is slow and touches no stored record, so it runs without the lock.
        auto imported = import_to_library(candidate, library);
        if (!imported) continue;
        auto guard = lock_store(state);
        if (!guard) return changed;
        Store& store = *guard.value();
        const auto before = store.config.versions;
        auto registered = register_version(store, imported.value(), std::nullopt, std::nullopt);
        if (registered && store.config.versions != before) ++changed;
    }
    return changed;
}

void background_library_sync(Host& host) {
    auto state = app_state(host);
    if (!state) return;
    if (auto guard = lock_store(*state)) {
        auto repaired = reconcile_library(*guard.value(), library_dir());
        // Sent while the lock is held, so the page reloads what the repair left.
        if (repaired && repaired.value() > 0) emit_state_changed(host);
        // Nobody waits for this pass, so its failure goes to the program's error output.
        if (!repaired)
            std::cerr << "o reparo da biblioteca não foi gravado: " << repaired.error().text() << std::endl;
    }
    bool keep_library = false;
    {
        auto guard = lock_store(*state);
        if (!guard) return;
        keep_library = guard.value()->config.settings.keepLibrary;
    }
    if (keep_library && adopt_installed_webagents(*state) > 0) emit_state_changed(host);
}

}  // namespace morvane
