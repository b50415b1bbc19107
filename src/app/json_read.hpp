// The JSON reader's words for a value of the wrong form, shared by the argument readers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// "string \"x\"", "integer `5`", "floating point `1.5`", "null", "sequence", "map", ...; a long
// text is quoted by its first 100 characters, then "…".
std::string json_unexpected(const nlohmann::json& value);

// "invalid type: <what was given>, expected <expected>"
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);

// Why the value is no text argument: not a string, or a string that is not valid Unicode (the
// bridge keeps a page's lone surrogate for this); none when it is one.
std::optional<std::string> json_text_complaint(const nlohmann::json& value);

}  // namespace morvane
