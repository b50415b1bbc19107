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

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return ec ? p : abs;
}

constexpr std::string_view kNoVersionLabel = "sem versão";
constexpr std::string_view kNoVersionPrefix = "sem-versao-";

bool is_hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A repair renames a "sem-versao-" folder before it saves the file; a crash or a failed save in
// between leaves a record naming a folder that is gone. The folder's old name holds the first
// digits of its executable's MD5, by which it is found again among the library's folders.
std::optional<fs::path> find_renamed_no_version_folder(const fs::path& executable, const fs::path& library) {
    auto rel = relative_inside(executable, library);
    if (!rel || std::next(rel->begin()) == rel->end()) return std::nullopt;
    const std::string name = path_text(*rel->begin());
    if (!name.starts_with(kNoVersionPrefix) || name.size() != kNoVersionPrefix.size() + 8)
        return std::nullopt;
    const std::string digits = name.substr(kNoVersionPrefix.size());
    if (!is_hex_digits(digits) || !metadata_unreadable(library / *rel->begin())) return std::nullopt;
    fs::path inner;
    for (auto it = std::next(rel->begin()); it != rel->end(); ++it) inner /= *it;

    // The repair names a folder only by a version, so only such folders are hashed.
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const std::string folder_name = path_text(it->path().filename());
        const auto version = find_version_in(folder_name);
        if (!version || display_agent_version(*version) != folder_name || !it->is_directory(st_ec)) continue;
        folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        std::optional<fs::path> candidate = folder / inner;
        if (!usable(*candidate)) candidate = find_executable(folder, 0);
        if (!candidate || !usable(*candidate)) continue;
        auto digest = file_md5_hex(*candidate);
        if (digest && digest->starts_with(digits)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// Absolute even when the data directory is given as a relative path: the executables stored
// under it must still be found when the program is started from another folder.
fs::path library_dir() {
    return absolute_path(data_dir() / "webagent");
}
fs::path downloads_dir() {
    return absolute_path(data_dir() / "downloads");
}

void remove_stale_work(const fs::path& library, const fs::path& downloads) {
    auto entries = [](const fs::path& folder) {
        std::vector<fs::directory_entry> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(*it);
        return out;
    };
    for (const auto& entry : entries(library)) {
        std::error_code ec;
        if (!path_text(entry.path().filename()).starts_with(".importando-") ||
            entry.symlink_status(ec).type() != fs::file_type::directory)
            continue;
        if (auto claim = claim_work(entry.path(), ClaimWait::NoWait)) remove_tree(entry.path());
    }
    // Every download is removed once its import ends; one still here was cut off.
    for (const auto& entry : entries(downloads)) {
        std::error_code ec;
        if (entry.symlink_status(ec).type() != fs::file_type::regular) continue;
        if (auto claim = claim_work(entry.path(), ClaimWait::NoWait)) fs::remove(entry.path(), ec);
    }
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
    // Each folder renamed below, with the records that followed it and their old paths, so a
    // failed save can put the disk back the way the file describes it.
    struct Renamed {
        fs::path from, to;
        std::vector<std::pair<std::size_t, fs::path>> followers;
    };
    std::vector<Renamed> renamed;
    for (Version& record : store.config.versions) {
        if (!record.managed) continue;
        bool is_usable = usable(record.executable);
        bool refound = false;
        if (!is_usable && !version_of_record(record)) {
            if (auto found = find_renamed_no_version_folder(record.executable, library)) {
                record.executable = *found;
                is_usable = refound = true;
            }
        }
        if (!version_of_record(record) && is_usable) {
            auto probed = probe_agent_version(record.executable);
            if (!probed) {
                if (refound) ++changed;
                continue;
            }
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
                        Renamed& done = renamed.emplace_back(Renamed{own, target, {}});
                        for (std::size_t i = 0; i < store.config.versions.size(); ++i) {
                            Version& other = store.config.versions[i];
                            auto inside = relative_inside(other.executable, own);
                            if (!inside) continue;
                            done.followers.emplace_back(i, other.executable);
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
        if (auto saved = save_config(store.path, store.config); !saved) {
            // The file still names the old folders: put them back, and the records with them.
            // The other repairs stay in memory, as any change whose save failed.
            for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
                std::error_code ec;
                fs::rename(it->to, it->from, ec);
                if (ec) continue;  // the next start finds the folder again by its digest
                for (const auto& [index, old] : it->followers) store.config.versions[index].executable = old;
            }
            return Err{CoreError(saved.error())};
        }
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
