// The real executable inside a macOS application bundle.
#include <optional>
#include <system_error>

#include "launcher.hpp"
#include "store_platform.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The CFBundleExecutable name of an XML Info.plist, trimmed; none when it is not there.
std::optional<std::string> bundle_executable_name(const std::string& plist) {
    constexpr std::string_view kKey = "<key>";
    constexpr std::string_view kName = "CFBundleExecutable</key>";
    size_t at = 0;
    for (;;) {
        at = plist.find(kKey, at);
        if (at == std::string::npos) return std::nullopt;
        at += kKey.size();
        if (std::string_view(plist).substr(at).starts_with(kName)) break;
    }
    const size_t open = plist.find("<string>", at + kName.size());
    if (open == std::string::npos) return std::nullopt;
    const size_t begin = open + 8;
    const size_t close = plist.find("</string>", begin);
    if (close == std::string::npos) return std::nullopt;
    return std::string(trim_unicode_space(std::string_view(plist).substr(begin, close - begin)));
}

// Only a plain file name may come from the bundle: a name with separators or ".." would point
// the launch at a file outside the bundle.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

}  // namespace

fs::path resolve_executable(const fs::path& path) {
    // "T.app/" names the same bundle as "T.app".
    fs::path bundle = path;
    while (bundle.has_relative_path() && bundle.filename().empty()) bundle = bundle.parent_path();
    if (ascii_lower(path_text(bundle.extension())) != ".app") return path;
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) return path;

    const fs::path contents = bundle / "Contents";
    const fs::path macos = contents / "MacOS";
    if (auto plist = platform::read_file(contents / "Info.plist"); plist && is_valid_utf8(*plist)) {
        if (auto name = bundle_executable_name(*plist); name && is_plain_file_name(*name)) {
            const fs::path exe = macos / fs::path(std::u8string(name->begin(), name->end()));
            if (is_file(exe)) return exe;
        }
    }

    std::optional<fs::path> only;
    size_t files = 0;
    for (fs::directory_iterator it(macos, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_file(it->path())) continue;
        if (++files == 1) only = it->path();
    }
    if (files == 1) return *only;
    return path;
}

}  // namespace morvane
