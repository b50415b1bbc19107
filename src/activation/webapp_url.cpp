// The WebApp's addresses in the form a request line carries; no platform code.
#include "webapp.hpp"

namespace morvane {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// What a path, a query or a fragment may hold as it stands, besides percent-encoded bytes.
bool may_stand(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
        case '?': return true;
        default: return is_unreserved(c);
    }
}

// Goes through unsigned char first: where char is signed, a byte above 0x7F would shift to a
// negative index into kHex. The byte 0xC3 gives b >> 4 = 12 and b & 15 = 3, so "%C3".
void encode_byte(std::string& out, char c) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

}  // namespace

// A percent sign is encoded like other reserved bytes, so a name must come in raw: "a%20b" becomes
// "a%2520b", and "/" becomes "%2F" and cannot split the segment.
std::string encode_path_segment(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            encode_byte(out, c);
        }
    }
    return out;
}

std::string encode_request_address(std::string_view address) {
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) return std::string(address);
    // The search starts past "://", whose own slashes would otherwise end the host at once.
    const auto rest = address.find_first_of("/?#", scheme_end + 3);
    if (rest == std::string_view::npos) return std::string(address);

    std::string out(address.substr(0, rest));
    bool in_fragment = false;
    for (std::size_t i = rest; i < address.size(); ++i) {
        const char c = address[i];
        // A percent sign stays only before two hex digits; "100%" at the end becomes "100%25".
        const bool encoded =
            c == '%' && i + 2 < address.size() && is_hex(address[i + 1]) && is_hex(address[i + 2]);
        // The first "#" opens the fragment and stays; a later one becomes "%23".
        if (encoded || may_stand(c) || (c == '#' && !in_fragment)) {
            in_fragment = in_fragment || c == '#';
            out += c;
        } else {
            encode_byte(out, c);
        }
    }
    return out;
}

}  // namespace morvane
