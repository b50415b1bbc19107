// The JSON reader's words for a value of the wrong form, shared by the argument readers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace morvane {

// "string \"x\"", "integer `5`", "floating point `1.5`", "null", "sequence", "map", ...
std::string json_unexpected(const nlohmann::json& value);

// "invalid type: <what was given>, expected <expected>"
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace morvane
