// Parsers for what a WebApp server answers: settings.json, the page and its version header.
#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "agentver.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// UTF-8 continuation bytes have the form 10xxxxxx, 0x80 to 0xBF; scan_marked_version needs this to
// avoid cutting a character in half.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Passes 1.0 to 1.9, so 1.10 and 2.0 are refused.
bool plausible_agent_version(const AgentVersion& v) {
    return v.major == 1 && v.minor < 10;
}

// Both ends count: 7 and 30 pass, 6 and 31 do not. The minor number plays no part.
bool plausible_webapp_version(const AgentVersion& v) {
    return v.major >= 7 && v.major <= 30;
}

// The name has to be a bare file name, so both kinds of slash are refused on every system. Two
// dots in a row are refused anywhere in it, which also drops a name like "a..b.exe".
bool safe_installer_name(const InstallerFile& file) {
    const std::string_view name = file.name;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    // A colon would make a drive-relative path or a stream name on Windows, and a control byte
    // (NUL above all) would cut or garble the file name.
    for (char c : name) {
        // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative
        // and count as control bytes.
        const auto b = static_cast<unsigned char>(c);
        if (c == ':' || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// The agent object and a version string that can be read are required, or the result is empty. The
// files are optional: a bad entry is skipped alone, and a missing list still gives a manifest.
std::optional<AgentManifest> parse_manifest(std::string_view body) {
    while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    // The JSON library stops at a NUL byte as if the body ended there; JSON text never holds one.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;

    // With exceptions off, bad JSON comes back as a discarded value, which the check below turns
    // into an empty result.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto agent = doc.find("agent");
    if (agent == doc.end() || !agent->is_object()) return std::nullopt;

    const auto version_member = agent->find("version");
    if (version_member == agent->end() || !version_member->is_string()) return std::nullopt;
    const auto version = find_version_in(version_member->get_ref<const std::string&>());
    if (!version) return std::nullopt;

    AgentManifest manifest;
    manifest.version = *version;
    const auto files = agent->find("files");
    if (files != agent->end() && files->is_object()) {
        // The object keeps its members sorted by name in byte order.
        for (const auto& [key, entry] : files->items()) {
            if (!entry.is_object()) continue;
            const auto name = entry.find("name");
            if (name == entry.end() || !name->is_string()) continue;
            InstallerFile file;
            file.key = key;
            file.name = name->get<std::string>();
            const auto hash = entry.find("hash");
            // A file without a hash string is still listed.
            if (hash != entry.end() && hash->is_string()) file.hash = ascii_lower(hash->get<std::string>());
            if (!safe_installer_name(file)) continue;
            manifest.files.push_back(std::move(file));
        }
    }
    return manifest;
}

// Markers are tried in order and each one's hits from left to right, so an earlier marker wins
// even when a later one stands nearer the start of the text.
std::optional<AgentVersion> scan_marked_version(std::string_view text,
                                                std::span<const std::string_view> markers, std::size_t window,
                                                const std::function<bool(const AgentVersion&)>& test) {
    for (const std::string_view marker : markers) {
        // An empty marker is found at the same position every time, and the loop would not end.
        if (marker.empty()) continue;
        std::size_t pos = 0;
        while (true) {
            const std::size_t hit = text.find(marker, pos);
            if (hit == std::string_view::npos) break;
            pos = hit + marker.size();

            // Taking the smaller of the two before adding keeps end inside the text and a huge
            // window from overflowing. The step back then leaves out a character the window would
            // split: if it ends between the two bytes of "é", end moves back by one.
            std::size_t end = pos + std::min(window, text.size() - pos);
            while (end > pos && end < text.size() && is_continuation(text[end])) --end;
            std::string_view span = text.substr(pos, end - pos);
            // A line break or angle bracket ends the span early, so a number beyond the marker's
            // own line or tag text is not taken for its version.
            span = span.substr(0, span.find_first_of("\n<>"));
            if (span.empty()) continue;

            const auto v = find_version_in(span);
            // A version that fails the test only moves the scan on to the next hit.
            if (v && test(*v)) return v;
        }
    }
    return std::nullopt;
}

// The markers are lowercase and compared byte by byte, so the page is lowered first. The two
// plausible ranges do not overlap, so one number cannot pass as both versions.
WebAppFindings sniff_page(std::string_view page) {
    static constexpr std::string_view kAgentMarkers[] = {"web-agent", "webagent", "web_agent", "web agent"};
    static constexpr std::string_view kAppMarkers[] = {"webapp", "web-app", "web_app"};

    const std::string lower = unicode_lower(page);
    WebAppFindings findings;
    findings.webagent_version = scan_marked_version(lower, kAgentMarkers, 48, plausible_agent_version);
    findings.webapp_version = scan_marked_version(lower, kAppMarkers, 40, plausible_webapp_version);
    return findings;
}

WebAppFindings webapp_version_from_header(std::string_view value) {
    WebAppFindings findings;
    if (auto v = find_version_in(value); v && plausible_webapp_version(*v)) findings.webapp_version = v;
    return findings;
}

// The first argument has precedence field by field. A manifest is taken whole; the file lists of
// two manifests are not joined.
WebAppFindings merge_findings(WebAppFindings first, WebAppFindings second) {
    if (!first.manifest) first.manifest = std::move(second.manifest);
    if (!first.webapp_version) first.webapp_version = second.webapp_version;
    if (!first.webagent_version) first.webagent_version = second.webagent_version;
    return first;
}

// The order is the order of preference pick_installer follows. On Windows all but "x86" get x64
// with x86 as the fallback; elsewhere whatever is not arm64 or aarch64 counts as x64.
std::vector<std::string_view> installer_keys(Os os, std::string_view architecture) {
    const bool arm = architecture == "arm64" || architecture == "aarch64";
    switch (os) {
        case Os::Windows:
            if (architecture == "x86") return {"windows_x86"};
            return {"windows_x64", "windows_x86"};
        case Os::Macos:
            if (arm) return {"darwin_universal", "darwin_arm64"};
            return {"darwin_universal", "darwin_x64"};
        case Os::Linux:
            if (arm) return {"linux_arm64_deb", "linux_arm64_rpm"};
            return {"linux_x64_deb", "linux_x64_rpm"};
    }
    return {};
}

// Keys form the outer loop so that preference beats list order: with linux_x64_rpm listed before
// linux_x64_deb, the deb is still returned. The pointer leads into files and is good only while
// that storage lives.
const InstallerFile* pick_installer(std::span<const InstallerFile> files, Os os,
                                    std::string_view architecture) {
    for (const std::string_view key : installer_keys(os, architecture)) {
        for (const InstallerFile& file : files) {
            if (file.key == key) return &file;
        }
    }
    return nullptr;
}

}  // namespace morvane
