// One activation: choosing a WebAgent for the environment (library, installed copies, the
// WebApp's own installer) and launching it; also the adoption of installed copies and the
// start-up library sync, which share the adoption.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agentver.hpp"
#include "app_state.hpp"
#include "host.hpp"
#include "launcher.hpp"
#include "result.hpp"
#include "store.hpp"
#include "webapp.hpp"

namespace morvane {

inline constexpr const char* kSwitchBusyText = "já existe uma troca em andamento; aguarde ela terminar";
inline constexpr const char* kStepEvent = "activation-step";
inline constexpr const char* kStateChangedEvent = "state-changed";

// The reply of `activate`: the launch report's keys, then `autoAssigned` when a WebAgent was
// chosen on the way.
struct ActivationReply {
    ActivationReport report;
    std::optional<std::string> autoAssigned;
};

std::string write_compact(const ActivationReply& reply);

// Runs one activation, at most one at a time; blocks through network, unpacking and the launch.
[[nodiscard]] Result<ActivationReply, CommandError> run_activation(Host& host, std::string_view id);

// Keeps a working assigned version (nothing), or finds one and answers the sentence for
// `autoAssigned`; "needs_version" when nothing fits.
[[nodiscard]] Result<std::optional<std::string>, CommandError> choose_webagent(Host& host, AppState& state,
                                                                               std::string_view id);

// What the WebApp's answers say it needs of the WebAgent.
AgentRequirement requirement_from(const WebAppFindings& findings);

// Downloads the installer the manifest offers for this build, checks its MD5, stores it in the
// library and registers it. The downloaded file is removed on every path.
[[nodiscard]] Result<Version, CommandError> install_from_webapp(Host& host, const WebAppClient& client,
                                                                const AgentManifest& manifest);

// Imports and registers the WebAgents installed in the standard folders; how many
// registrations changed the library. Takes the store lock per registration only.
std::size_t adopt_installed_webagents(AppState& state);

// Sends "activation-step" with the text; a failed emit is ignored.
void emit_step(Host& host, std::string_view text);

// Sends "state-changed" (payload null); a failed emit is ignored.
void emit_state_changed(Host& host);

// One pass of the start-up sync: reconcile the library with the stored versions, then adopt
// installed copies when the settings keep a library.
void background_library_sync(Host& host);

}  // namespace morvane
