// Command-line quoting and console-text helpers; holds no platform code.
#include "winproc.hpp"

#include "error.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

// Length of the UTF-8 sequence at i and its code point; the text must be valid UTF-8.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length. For E2 80 83, 0xE2 >> 4 is 0xE, so the length
    // is 3; the payload starts as 2, becomes 0x80 and ends as 0x2003.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return len;
}

void append_quoted(std::string& out, std::string_view arg) {
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

}  // namespace

std::string quote_arg(std::string_view arg) {
    constexpr std::string_view kBrowser = "--browser=";
    if (arg.starts_with(kBrowser)) {
        const std::string_view value = arg.substr(kBrowser.size());
        // Only the value is quoted here, so --browser=C:\a b becomes --browser="C:\a b". A value
        // that holds a quote itself takes the general path below.
        if (value.find(' ') != std::string_view::npos && value.find('"') == std::string_view::npos) {
            // Quoted like any argument, so a trailing backslash is doubled and cannot swallow
            // the closing quote.
            std::string out(kBrowser);
            append_quoted(out, value);
            return out;
        }
    }
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out;
    append_quoted(out, arg);
    return out;
}

std::string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::string line = quote_arg(path_text(program));
    for (const auto& a : args) {
        line += ' ';
        line += quote_arg(a);
    }
    return line;
}

std::string collapse_whitespace(std::string_view raw) {
    // decode_at needs valid UTF-8, so the repair comes before the loop.
    const std::string text = valid_utf8(raw);
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = decode_at(text, i, cp);
        if (is_white_space(cp)) {
            // A space is only noted here and written before the next visible character, which
            // drops leading and trailing space.
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::filesystem::path console_capture_dir() {
    return data_dir() / "logs";
}

}  // namespace morvane
