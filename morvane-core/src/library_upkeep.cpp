// Portable: the library's folders, registering imports, the start-up repair, installed copies.
// No platform code.
#include <algorithm>
#include <iterator>

#include "launcher.hpp"
#include "library.hpp"
#include "procs.hpp"
#include "unicode.hpp"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Environment values are UTF-8 text; a narrow path would read them in the system's code page on
// Windows.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool usable(const fs::path& p) {
    fs::path exe = resolve_executable(p);
    std::error_code ec;
    return fs::is_regular_file(exe, ec) && is_webagent_executable(exe);
}

// The path relative to `base` when it lies inside it, component by component.
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& base) {
    fs::path p = path.lexically_normal();
    fs::path b = base.lexically_normal();
    if (b.has_relative_path() && b.filename().empty()) b = b.parent_path();
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
        if (pi == p.end() || *pi != *bi) return std::nullopt;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    if (rest.empty()) return std::nullopt;
    return rest;
}

bool metadata_unreadable(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return ec || st.type() == fs::file_type::not_found;
}

constexpr std::string_view kNoVersionLabel = "sem versão";

}  // namespace

fs::path library_dir() {
    return data_dir() / "webagent";
}
fs::path downloads_dir() {
    return data_dir() / "downloads";
}

Result<Version, CoreError> register_version(Store& store, const ImportedAgent& imported,
                                            const std::optional<std::string>& label,
                                            std::optional<uint16_t> port) {
    std::optional<AgentVersion> detected_version;
    if (imported.detected) detected_version = find_version_in(*imported.detected);

    std::string chosen_label;
    if (label && !is_blank(*label)) {
        chosen_label = std::string(trim_unicode_space(*label));
    } else if (imported.detected) {
        chosen_label = *imported.detected;
    } else {
        chosen_label = kNoVersionLabel;
    }

    auto& versions = store.config.versions;
    auto reuse = std::find_if(versions.begin(), versions.end(),
                              [&](const Version& v) { return same_path(v.executable, imported.executable); });
    if (reuse == versions.end() && detected_version) {
        reuse = std::find_if(versions.begin(), versions.end(), [&](const Version& v) {
            if (v.os != kThisOs || version_of_record(v) != detected_version) return false;
            return !v.managed || metadata_unreadable(v.executable);
        });
    }

    Version record;
    if (reuse != versions.end()) {
        record = *reuse;
        record.executable = imported.executable;
        record.detected = imported.detected;
        record.managed = true;
        if (port) record.port = port;
    } else {
        uint64_t now = now_ms();
        record.id = new_id(chosen_label, now);
        record.label = chosen_label;
        record.executable = imported.executable;
        record.os = kThisOs;
        record.port = port;
        record.createdAt = now;
        record.managed = true;
        record.detected = imported.detected;
    }
    return put_version(store, std::move(record));
}

Result<Version, CoreError> put_edited_version(Store& store, Version version) {
    version.managed = lies_inside(version.executable, library_dir());
    return put_version(store, std::move(version));
}

Result<std::size_t, CoreError> reconcile_library(Store& store, const fs::path& library) {
    std::size_t changed = 0;
    for (Version& record : store.config.versions) {
        if (!record.managed) continue;
        bool is_usable = usable(record.executable);
        if (!version_of_record(record) && is_usable) {
            auto probed = probe_agent_version(record.executable);
            if (!probed) continue;
            std::string text = display_agent_version(*probed);
            fs::path target = library / text;
            // Only a version folder is renamed: an executable or bundle lying directly in the
            // library stays where it is.
            if (auto rel = relative_inside(record.executable, library);
                rel && std::next(rel->begin()) != rel->end()) {
                fs::path own = library / *rel->begin();
                if (own.lexically_normal() != target.lexically_normal() && metadata_unreadable(target)) {
                    std::error_code ec;
                    fs::rename(own, target, ec);
                    if (!ec) {
                        // Every record in the folder follows it, this one and any other.
                        for (Version& other : store.config.versions) {
                            auto inside = relative_inside(other.executable, own);
                            if (!inside) continue;
                            other.executable = target / *inside;
                            if (&other != &record) ++changed;
                        }
                    }
                }
            }
            if (record.label == kNoVersionLabel) record.label = text;
            record.detected = text;
            ++changed;
            continue;
        }
        if (!is_usable) {
            if (auto v = version_of_record(record)) {
                fs::path folder = library / display_agent_version(*v);
                std::error_code ec;
                if (fs::is_directory(folder, ec)) {
                    if (auto exe = find_executable(folder, 0)) {
                        record.executable = *exe;
                        ++changed;
                    }
                }
            }
        }
    }
    if (changed > 0) {
        if (auto saved = save_config(store.path, store.config); !saved) return Err{CoreError(saved.error())};
    }
    return changed;
}

std::vector<fs::path> windows_install_candidates(const std::optional<std::string>& local_app_data,
                                                 const std::optional<std::string>& program_files) {
    std::vector<fs::path> out;
    if (local_app_data) {
        out.push_back(utf8_path(*local_app_data) / "Programs" / "web-agent" / "web-agent.exe");
        out.push_back(utf8_path(*local_app_data) / "Programs" / "WebAgent" / "web-agent.exe");
    }
    if (program_files) out.push_back(utf8_path(*program_files) / "web-agent" / "web-agent.exe");
    return out;
}

std::vector<fs::path> linux_install_candidates(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home) {
    std::vector<fs::path> out;
    std::optional<fs::path> user_data;
    // These are POSIX paths whatever the build: absolute means starting with "/".
    if (xdg_data_home && xdg_data_home->starts_with('/')) {
        user_data = utf8_path(*xdg_data_home);
    } else if (home) {
        user_data = utf8_path(*home) / ".local" / "share";
    }
    if (user_data) {
        out.push_back(*user_data / "web-agent" / "web-agent");
        out.push_back(*user_data / "WebAgent" / "web-agent");
    }
    out.push_back(fs::path("/opt") / "web-agent" / "web-agent");
    return out;
}

std::vector<fs::path> installed_candidates() {
    std::vector<fs::path> out;
    for (const auto& candidate : installed_candidate_paths()) {
        fs::path exe = resolve_executable(candidate);
        std::error_code ec;
        if (!fs::is_regular_file(exe, ec)) continue;
        bool seen = std::any_of(out.begin(), out.end(), [&](const fs::path& p) {
            return p.lexically_normal() == exe.lexically_normal();
        });
        if (!seen) out.push_back(exe);
    }
    return out;
}

}  // namespace morvane
