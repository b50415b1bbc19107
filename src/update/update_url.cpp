// Absolute URLs by the URL Standard's basic parser (no base URL, no state override); no platform
// code. International domain names go through ICU's UTS #46 mapping.
#include "update_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "unicode.hpp"

namespace morvane {
namespace {

// Turns an absolute URL text into a normalised Url or a fixed error text, and writes a Url back as
// text. parse_url trims the input, splits off the scheme, then the fragment and query, and lets
// the scheme and the leading slashes decide whether an authority, a plain path or an opaque path
// follows. Hosts go through parse_host, which chooses between IPv6, IPv4, a domain and an opaque
// host; paths go through parse_path, which resolves dot segments. Parsing keeps no state between
// calls, and the first error ends it. These texts are the errors that callers receive.
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kIdna = "invalid international domain name";
constexpr const char* kPort = "invalid port number";
constexpr const char* kIpv4 = "invalid IPv4 address";
constexpr const char* kIpv6 = "invalid IPv6 address";
constexpr const char* kDomainChar = "invalid domain character";
constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kOverflow = "URLs more than 4 GB are not supported";

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    // Setting bit 0x20 folds 'A'-'F' onto 'a'-'f', so 'B' gives 11. The caller must have checked
    // is_hex first, as other characters give meaningless values.
    return (c | 0x20) - 'a' + 10;
}

// Has two uses: is_special treats a scheme with a default port as special, and parse_url drops a
// port equal to the default. Adding a scheme here therefore also changes how its slashes, host and
// path are parsed. The scheme must already be lower case.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
bool is_special(std::string_view scheme) {
    // "file" is named separately because it is special yet has no default port.
    return scheme == "file" || default_port(scheme).has_value();
}

// Percent-encode sets.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The tests run from the smallest set to the largest, so their order matters: each early return
// ends one set and later lines add characters to those that remain. Fragment and Query are not
// nested: Fragment escapes '`' but not '#', Query the reverse. '%' is in no set, so escapes
// already in the input pass through unchanged and "%20" does not become "%2520".
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == Set::C0) return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
    if (set == Set::Fragment) return c == '`';
    if (c == '#') return true;
    if (set == Set::Query) return false;
    if (set == Set::SpecialQuery) return c == '\'';
    if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
    if (set == Set::Path) return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
           c == '|';
}

void percent_encode(std::string& out, unsigned char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape counts only when two hex digits follow; a stray '%', as in "100%" or "%zz", is
        // copied as it is and decoding does not fail.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}
// Stricter than forbidden_host: it adds '%' and the remaining control characters, because it runs
// on a host that has already been percent-decoded.
bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One part: decimal, 0x hexadecimal or 0 octal; nothing when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" has no digits left after its prefix and counts as zero. A plain "0" never gets
    // here empty, since the octal branch needs at least two characters.
    if (s.empty()) return 0;
    uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        // Anything past 2^32 fails later; stop growing so it cannot wrap.
        if (value <= (uint64_t{1} << 40)) value = value * radix + d;
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check.
// "a..b" gives an empty middle part and "a." an empty last one. The parts are views into the
// argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a domain must be read as IPv4. Only the last label counts, after one trailing
// dot is dropped, so "foo.0x1" goes to parse_ipv4 and fails there instead of passing as a name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label counts even when ipv4_number refuses it: "09" is not valid octal, yet the
    // host must be rejected as a bad address, not kept as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Err{std::string(kIpv4)};
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return Err{std::string(kIpv4)};
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Err{std::string(kIpv4)};
    // With n parts the last one has 5 - n bytes to fill: below 2^32 for a single part, below 256
    // for four. Since ipv4_number stops growing only above 2^40, an oversized number still fails
    // here.
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Err{std::string(kIpv4)};
    uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6 ----

Result<std::string, std::string> parse_ipv6(std::string_view in) {
    // Eight 16-bit pieces, zeroed at the start so that the gap left by "::" needs no filling.
    // `piece` is the next index to write, and `compress` the index just after the "::".
    std::array<uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    // Reads past the end yield NUL, so the lookahead needs no bounds checks; loops that accept a
    // character still compare p with the size where NUL could mislead.
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    const Err<std::string> fail{kIpv6};
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        // Guards the array: all eight pieces are used but text remains.
        if (piece == 8) return fail;
        if (at(p) == ':') {
            // Only one "::" is allowed, since two would leave the length of each gap undefined.
            if (compress) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + hex_value(in[p]);
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position
            // goes back and they are read again as decimal. The tail fills two pieces, which is
            // why `piece` may be at most 6.
            p -= length;
            if (piece > 6) return fail;
            int seen = 0;
            while (p < in.size()) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (!is_digit(at(p))) return fail;
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return fail;
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return fail;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", is an error; in "1::" the second colon is
            // still ahead and the next round handles it.
            if (p >= in.size()) return fail;
        } else if (p < in.size()) {
            return fail;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    // Moves the pieces written after "::" to the end of the address. For "::1", compress is 1 and
    // piece is 2, so one swap exchanges address[1] with address[7] and leaves the zeros in front.
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    // Serialise with the first longest run of two or more zero pieces compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // After an earlier piece its own ':' is already written, so one more makes "::"; at
            // index 0 both are needed. For 1:0:0:2:0:0:0:3 the longer run wins and the result is
            // "[1:0:0:2::3]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string h;
        uint16_t v = address[i];
        do {
            h.insert(h.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- Hosts ----

Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // Kept in a named variable because the labels below are views into it.
        const std::string low = ascii_lower(domain);
        bool punycode = false;
        for (auto label : split_dots(low))
            if (label.starts_with("xn--")) punycode = true;
        if (!punycode) return low;
    }
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
    std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(uidna_openUTS46(options, &status), uidna_close);
    if (U_FAILURE(status)) return Err{std::string(kIdna)};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU functions return at once when the status already holds a failure, so it must be
        // cleared before the second attempt. The first call reports the length needed.
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        info = UIDNA_INFO_INITIALIZER;
        length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                        out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return Err{std::string(kIdna)};
    // Hyphen placement and DNS lengths are not checked by the URL Standard.
    const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports bad names in info.errors and leaves the status successful, so both have to be
    // checked.
    if (info.errors & ~ignored) return Err{std::string(kIdna)};
    out.resize(static_cast<std::size_t>(length));
    // Mapping can remove every character of a name, such as one made only of soft hyphens, and a
    // special URL must not end up with an empty host.
    if (out.empty()) return Err{std::string(kIdna)};
    return out;
}

// Expects the host alone, without port or credentials. A bracketed host is IPv6 for any scheme; a
// non-special host stays opaque, with no decoding, lowercasing or IPv4 reading.
Result<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return Err{std::string(kIpv6)};
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        std::string out;
        for (unsigned char c : input) {
            if (c != '%' && forbidden_host(c)) return Err{std::string(kDomainChar)};
            percent_encode(out, c, Set::C0);
        }
        return out;
    }
    // The order matters: decoding and mapping come first, so that a delimiter hidden as "%2F" is
    // caught by the character check and digits written as escapes are still recognised as IPv4.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return ascii;
    for (unsigned char c : ascii.value())
        if (forbidden_domain(c)) return Err{std::string(kDomainChar)};
    if (ends_in_number(ascii.value())) return parse_ipv4(ascii.value());
    return ascii;
}

// ---- Paths ----

bool single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    const std::string low = ascii_lower(s);
    return low == ".%2e" || low == "%2e." || low == "%2e%2e";
}
// With `normalized` set only "C:" matches; without it "C|" does too, the form that parse_path
// rewrites.
bool windows_drive(std::string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The path part of `rest` (which stops at ? or #) as segments.
void parse_path(std::string_view rest, bool special, std::string_view scheme,
                std::vector<std::string>& segments) {
    std::string buffer;
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t i = 0;
    // The leading separator starts the first segment and does not end an empty one. An empty
    // `rest` still yields one empty segment, which parse_url writes as "/".
    if (!rest.empty() && is_sep(rest[0])) i = 1;
    // Runs one step past the last character so that the final segment is closed by the same code
    // as the others.
    for (;; ++i) {
        bool end = i >= rest.size();
        if (end || is_sep(rest[i])) {
            if (double_dot(buffer)) {
                bool drive_only =
                    scheme == "file" && segments.size() == 1 && windows_drive(segments[0], true);
                // ".." at the root removes nothing, and in a file URL it never removes the drive:
                // "/C:/.." stays "/C:/".
                if (!segments.empty() && !drive_only) segments.pop_back();
                // A dot segment at the end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/".
                if (end) segments.emplace_back();
            } else if (single_dot(buffer)) {
                if (end) segments.emplace_back();
            } else {
                // Only the first segment of a file path can be a drive. '|' is outside the Path
                // set, so it is still unescaped in the buffer and can be replaced by ':'.
                if (scheme == "file" && segments.empty() && windows_drive(buffer, false)) buffer[1] = ':';
                segments.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
            continue;
        }
        percent_encode(buffer, static_cast<unsigned char>(rest[i]), Set::Path);
    }
}

std::size_t find_any(std::string_view s, std::string_view chars, std::size_t from = 0) {
    return s.find_first_of(chars, from);
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url, std::string> parse_url(std::string_view raw) {
    if (raw.size() > std::numeric_limits<uint32_t>::max()) return Err{std::string(kOverflow)};
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    // The cleaned copy that `rest`, `authority` and the other views below point into; it must not
    // change once they exist. The Url gets strings of its own.
    std::string in;
    in.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    Url url;
    std::size_t colon = 0;
    if (in.empty() || !is_alpha(in[0])) return Err{std::string(kRelative)};
    while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    // The scheme has to be followed directly by ':'. As there is no base URL, "example.com/x"
    // fails here as relative.
    if (colon >= in.size() || in[colon] != ':') return Err{std::string(kRelative)};
    url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(in).substr(colon + 1);

    // Query and fragment are cut off first; they are the same in every form.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        std::string f;
        for (unsigned char c : rest.substr(hash + 1)) percent_encode(f, c, Set::Fragment);
        url.fragment = f;
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        std::string q;
        for (unsigned char c : rest.substr(question + 1))
            percent_encode(q, c, special ? Set::SpecialQuery : Set::Query);
        url.query = q;
        rest = rest.substr(0, question);
    }

    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> segments;
    if (url.scheme == "file") {
        if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = find_any(rest, "/\\");
            std::string_view host = rest.substr(0, end);
            if (windows_drive(host, false)) {
                url.host = "";
            } else if (host.empty()) {
                url.host = "";
                rest.remove_prefix(host.size());
            } else {
                auto parsed = parse_host(host, true);
                if (!parsed) return Err{parsed.error()};
                // For files "localhost" means the same as no host, so both forms give equal Urls.
                url.host = parsed.value() == "localhost" ? "" : parsed.value();
                rest.remove_prefix(host.size());
            }
        } else {
            url.host = "";
        }
        parse_path(rest, true, url.scheme, segments);
    } else if (special || rest.starts_with("//")) {
        if (special)
            while (!rest.empty() && is_sep(rest[0])) rest.remove_prefix(1);
        else
            rest.remove_prefix(2);
        std::size_t end = special ? find_any(rest, "/\\") : rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last '@' ends the credentials and the first ':' within them ends the username. Any
        // further '@' or ':' is escaped, so "a@b:c:d@host" gives the username "a%40b" and the
        // password "c%3Ad".
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            std::size_t split = userinfo.find(':');
            for (unsigned char c : userinfo.substr(0, split)) percent_encode(url.username, c, Set::Userinfo);
            if (split != std::string_view::npos)
                for (unsigned char c : userinfo.substr(split + 1))
                    percent_encode(url.password, c, Set::Userinfo);
            authority = authority.substr(at + 1);
            if (authority.empty()) return Err{std::string(kEmptyHost)};
        }
        // The port starts at the last ':' outside brackets.
        std::size_t port_at = std::string_view::npos;
        bool inside = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits after the
            // ']'. The scan stops at the first colon outside them; in "a:1:2" the digits are then
            // "1:2", which fails as a port.
            if (authority[i] == '[') inside = true;
            if (authority[i] == ']') inside = false;
            if (authority[i] == ':' && !inside) {
                port_at = i;
                break;
            }
        }
        std::string_view host = authority.substr(0, port_at);
        if (host.empty() && (special || port_at != std::string_view::npos || at != std::string_view::npos))
            return Err{std::string(kEmptyHost)};
        auto parsed = parse_host(host, special);
        if (!parsed) return Err{parsed.error()};
        url.host = parsed.value();
        if (port_at != std::string_view::npos) {
            std::string_view digits = authority.substr(port_at + 1);
            uint32_t port = 0;
            for (char c : digits) {
                if (!is_digit(c)) return Err{std::string(kPort)};
                port = port * 10 + static_cast<uint32_t>(c - '0');
                // Checked after every digit, so the value cannot wrap however long the text is;
                // leading zeros are harmless.
                if (port > 65535) return Err{std::string(kPort)};
            }
            if (!digits.empty() && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
        }
        if (special || !rest.empty()) parse_path(rest, special, url.scheme, segments);
    } else if (rest.starts_with('/')) {
        parse_path(rest, false, url.scheme, segments);
    } else {
        // An opaque path, as in "mailto:a@b": it is not split into segments, its dots are not
        // resolved and it gets no leading slash, hence the early return.
        for (unsigned char c : rest) percent_encode(url.path, c, Set::C0);
        return url;
    }
    for (const auto& s : segments) url.path += "/" + s;
    return url;
}

}  // namespace morvane
