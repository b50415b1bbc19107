// Unicode text helpers shared by the core modules (case mapping and white space from the
// platform: ICU, or the system's own tables on Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

// Full Unicode lower-case mapping by the root locale, never the user's: file names and ids must
// map alike on every machine. Invalid UTF-8 sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

// Without Unicode white space (the White_Space property) at both ends. The one trim of the core:
// any byte sequence is accepted, and an invalid sequence is never white space.
std::string_view trim_unicode_space(std::string_view text);

// Whether the code point has Unicode's White_Space property.
bool is_white_space(uint32_t cp);

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The UTF-8 form of one code point appended to `out`. A surrogate gets its three-byte form, which
// no valid UTF-8 holds; callers that want valid text replace it first.
void append_utf8(std::string& out, uint32_t cp);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

// Equal byte length and equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace morvane
