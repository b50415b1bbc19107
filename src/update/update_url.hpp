// Absolute URLs as the URL Standard parses and serialises them, for the update channel's
// addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace morvane {

// An absolute URL as the URL Standard parses and serialises it.
struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: a domain, an IPv4 text or "[...]"
    std::optional<uint16_t> port;     // absent when it is the scheme's default
    std::string path;                 // serialised path (or the opaque path)
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string href() const;
    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. The error is one of the parser's descriptions: "empty host",
// "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
[[nodiscard]] Result<Url, std::string> parse_url(std::string_view input);

}  // namespace morvane
