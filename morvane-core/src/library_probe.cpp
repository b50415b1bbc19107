// Portable: reading a WebAgent's version from its files and names. No platform code.
#include <nlohmann/json.hpp>

#include "launcher.hpp"
#include "library.hpp"
#include "store_platform.hpp"
#include "unicode.hpp"

namespace morvane {

namespace fs = std::filesystem;

// The candidates are in order of preference: beside the executable, then in its resources folder,
// then in Resources one level up. The last suits a macOS bundle, where X.app/Contents/MacOS/x
// leads to X.app/Contents/Resources/package.json.
std::vector<fs::path> package_json_candidates(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    std::vector<fs::path> out{folder / "package.json", folder / "resources" / "package.json"};
    fs::path above = folder.parent_path();
    std::error_code ec;
    if (!above.empty() && above != folder && fs::exists(above, ec))
        out.push_back(above / "Resources" / "package.json");
    return out;
}

namespace {

std::optional<AgentVersion> version_from_one_package_json(const fs::path& file) {
    auto read = platform::read_file(file);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Every byte order mark at the front is skipped, so a file that starts with two of them still
    // parses.
    size_t start = 0;
    while (std::string_view(text).substr(start, kBom.size()) == kBom) start += kBom.size();

    // The parser refuses text that is not valid UTF-8, so such a file is skipped too.
    auto json =
        nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;

    // A name without "agent" in it marks the package.json of some other program, whose version
    // must not be used. A missing, empty or non-string name does not rule the file out.
    if (auto name = json.find("name"); name != json.end() && name->is_string()) {
        const std::string lowered = ascii_lower(name->get<std::string>());
        if (!lowered.empty() && lowered.find("agent") == std::string::npos) return std::nullopt;
    }
    auto version = json.find("version");
    if (version == json.end() || !version->is_string()) return std::nullopt;
    const auto& text_version = version->get_ref<const std::string&>();
    if (text_version.empty()) return std::nullopt;
    auto found = find_version_in(text_version);
    // A major version of 0 counts as no version, so the caller goes on to the next candidate.
    if (!found || found->major == 0) return std::nullopt;
    return found;
}

}  // namespace

std::optional<AgentVersion> version_from_package_json(std::span<const fs::path> candidates) {
    for (const auto& candidate : candidates) {
        if (auto v = version_from_one_package_json(candidate)) return v;
    }
    return std::nullopt;
}

// Looks at the last four components at most, from the file name upwards. For
// /opt/1.4.2/bin/webagent it tries "webagent", "bin" and then "1.4.2". Only major version 1 is
// accepted, so that other numbers in folder names are not taken for the agent's version.
std::optional<AgentVersion> version_from_path(const fs::path& path) {
    fs::path p = path;
    // A trailing separator leaves an empty file name; dropping it keeps that from using up one of
    // the four steps.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    for (int i = 0; i < 4 && !p.empty(); ++i) {
        fs::path name = p.filename();
        if (!name.empty() && name != "." && name != "..") {
            if (auto v = find_version_in(path_text(name)); v && v->major == 1) return v;
        }
        fs::path up = p.parent_path();
        // The parent of a root is the root itself, so the climb has to stop here.
        if (up == p) break;
        p = up;
    }
    return std::nullopt;
}

std::string powershell_quoted(std::string_view text) {
    // PowerShell also reads the typographic single quotes as string delimiters, so they are
    // doubled like the plain one: it's becomes it''s. They take several bytes in UTF-8, hence the
    // comparison by substring rather than by character.
    static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out;
    out.reserve(text.size() + 8);
    size_t i = 0;
    while (i < text.size()) {
        bool doubled = false;
        for (auto q : kQuotes) {
            if (text.substr(i, q.size()) == q) {
                out.append(q).append(q);
                i += q.size();
                doubled = true;
                break;
            }
        }
        if (!doubled) out.push_back(text[i++]);
    }
    return out;
}

// The queries are tried in this order. The path stands between single quotes, which is why it goes
// through powershell_quoted first, and -LiteralPath keeps brackets in it from acting as wildcards.
std::vector<std::string> version_queries(const fs::path& executable) {
    std::string quoted = powershell_quoted(path_text(executable));
    return {"(Get-Item -LiteralPath '" + quoted +
                "').VersionInfo | ForEach-Object { $_.ProductVersion; $_.FileVersion }",
            "(Get-Item -LiteralPath '" + quoted + "').VersionInfo.ProductVersionRaw"};
}

std::optional<AgentVersion> version_from_query_output(std::string_view out, std::string_view err) {
    std::string text;
    text.reserve(out.size() + err.size() + 1);
    // The line break keeps digits at the end of one stream from joining digits at the start of the
    // other into a false version.
    text.append(out).append("\n").append(err);
    auto v = find_version_in(text);
    if (!v || v->major == 0) return std::nullopt;
    return v;
}

std::optional<AgentVersion> probe_agent_version(const fs::path& path) {
    fs::path exe = resolve_executable(path);
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) return std::nullopt;
    if (exe.has_parent_path()) {
        // The package.json files come first because reading them starts no process; the queries
        // run only when none of them gives a version.
        auto candidates = package_json_candidates(exe);
        if (auto v = version_from_package_json(candidates)) return v;
    }
    for (const auto& query : version_queries(exe)) {
        if (auto v = run_version_query(query)) return v;
    }
    return std::nullopt;
}

}  // namespace morvane
