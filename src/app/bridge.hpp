// The shell's side of the page bridge, as plain text rules: reading a page message, the reply
// envelope, the event delivery script and the own origin.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "result.hpp"

namespace morvane {

inline constexpr std::string_view kOwnScheme = "morvane";
inline constexpr std::string_view kOwnOrigin = "morvane://localhost";

// Whether an address belongs to the own origin (scheme and host exactly, no port, no user).
bool is_own_origin(std::string_view uri);

struct BridgeCall {
    std::string cmd;
    nlohmann::json args;  // always an object
};

// Whether a message's token is this run's (an empty token matches nothing).
bool bridge_token_matches(std::string_view given, std::string_view token);

// Reads one message of the page. A text without this run's token is refused before anything is
// parsed; the rest is then read strictly, keeping a lone surrogate for the argument readers.
[[nodiscard]] Result<BridgeCall, std::string> read_bridge_message(std::string_view json_text,
                                                                  std::string_view token);

// What the page's invoke receives: {"ok":…,"value":…}, built once around the reply's JSON
// text; an empty reply becomes an error.
std::string reply_envelope(bool ok, std::string_view json);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);

// The shell's own error texts.
std::string not_found_text(std::string_view cmd);
std::string not_allowed_text(std::string_view cmd, std::string_view window);

}  // namespace morvane
