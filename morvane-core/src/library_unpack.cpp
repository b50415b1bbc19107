// Portable: import into the library, unpacking, the folder search and the digest. No platform code.

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include "launcher.hpp"
#include "library.hpp"
#include "library_platform.hpp"
#include "store_platform.hpp"
#include "unicode.hpp"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// u8string gives UTF-8 whatever the system's narrow encoding is; its char8_t characters are copied
// because they do not convert to std::string.
std::string arg_text(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

bool ext_is_app(const fs::path& p) {
    return ascii_lower(arg_text(p.extension())) == ".app";
}

// Follows links, and a path that cannot be examined counts as no folder.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The source itself or its nearest ancestor that is an application bundle folder.
std::optional<fs::path> enclosing_bundle(const fs::path& source) {
    for (fs::path p = source; !p.empty(); p = p.parent_path()) {
        // The folder test keeps a plain file whose name ends in .app from passing for a bundle.
        if (ext_is_app(p) && is_dir(p)) return p;
        // An absolute path ends at its root, whose parent is itself; a relative one ends when p
        // becomes empty.
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

// The extension in lower case (full Unicode mapping), without its dot.
std::string lower_extension(const fs::path& p) {
    std::string ext = arg_text(p.extension());
    if (!ext.empty()) ext.erase(0, 1);
    return unicode_lower(ext);
}

// Makes paths comparable component by component: absolute, without "." or "..", and without a
// trailing separator. With /home as the current folder, "lib/x/../" becomes /home/lib. It works on
// the text alone, so links are not resolved.
fs::path normal_absolute(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // When the current folder cannot be read, the path is used as given rather than failing.
    if (ec) abs = p;
    abs = abs.lexically_normal();
    if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    return abs;
}

std::optional<std::string> version_text(const std::optional<AgentVersion>& v) {
    if (!v) return std::nullopt;
    return display_agent_version(*v);
}

bool usable_webagent(const fs::path& p) {
    fs::path exe = resolve_executable(p);
    return is_file(exe) && is_webagent_executable(exe);
}

// Starts the search at depth 0, so find_executable's whole depth limit is available below this
// folder.
std::optional<fs::path> executable_in_dir(const fs::path& folder) {
    if (!is_dir(folder)) return std::nullopt;
    return find_executable(folder, 0);
}

// One file into the library. A failure names the side that failed: a full disk is the
// library's lack of space, not a fault of the user's file.
Status<LibraryError> copy_one(const fs::path& source, const fs::path& target) {
    auto copied = platform::copy_file(source, target, platform::Durable::No);
    if (copied) return ok_unit;
    const auto& f = copied.error();
    return Err{LibraryError::io(path_text(f.side == platform::CopyFailure::Side::Source ? source : target),
                                f.error)};
}

struct Staging {
    fs::path path;
    std::optional<WorkClaim> claim;  // so another run's start does not take it for a leftover
};

// A staging folder of this import alone: the next number is tried when the name is taken, or
// when another run's start removed the folder before it was claimed.
Result<Staging, LibraryError> make_staging(const fs::path& library) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative number, so it is raised to 0.
    long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The folder is made inside the library so that the finished import can be renamed into
        // place on the same filesystem. With ms = 5000 the third attempt uses ".importando-5002".
        fs::path staging = library / (".importando-" + std::to_string(ms + attempt));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists, which
        // leads to the next number; an error set in ec ends the attempts below.
        if (fs::create_directory(staging, ec)) {
            auto claim = claim_work(staging, ClaimWait::Wait);
            if (claim && claim->still_there()) return Staging{staging, std::move(claim)};
            continue;
        }
        if (ec) return Err{LibraryError::io(path_text(staging), ec.message())};
    }
    return Err{LibraryError::io(path_text(library / (".importando-" + std::to_string(ms))), "já existe")};
}

// What a tool unpacked is outside input: it is tidied, and links in it that lead out are dropped,
// before the folder can be moved into the library.
Status<LibraryError> run_and_check(std::string_view label, const ToolCommand& command,
                                   const fs::path& staging) {
    if (auto ran = run_tool(label, command); !ran) return ran;
    if (auto tidied = tidy_unpacked(staging); !tidied) return tidied;
    return drop_outside_links(staging);
}

Status<LibraryError> unpack_msi(const fs::path& source, const fs::path& staging) {
    const ToolCommand command = msi_command(source, staging);
    // The output is kept, unlike in run_and_check, because msiextract can report a failure there
    // while the run itself counts as successful. The msiexec output is not examined.
    auto ran = run_tool_output(kMsiLabel, command);
    if (!ran) return Err{std::move(ran).error()};
    if (command.steps.front().program == "msiextract") {
        if (auto failure = msiextract_failure(*ran))
            return Err{LibraryError::extract(std::string(kMsiLabel), std::move(*failure))};
    }
    if (auto tidied = tidy_unpacked(staging); !tidied) return tidied;
    return drop_outside_links(staging);
}

// Only the first 1 MiB is searched, so a marker that lies further in, or across that limit, is not
// found.
bool holds_nullsoft_marker(const fs::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return false;
    std::vector<char> buf(1 << 20);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A file shorter than the buffer puts the stream in a failed state, but gcount still gives the
    // bytes read, and the search is limited to those.
    auto got = static_cast<size_t>(in.gcount());
    constexpr std::string_view kMarker = "Nullsoft";
    if (got < kMarker.size()) return false;
    return std::search(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got), kMarker.begin(),
                       kMarker.end()) != buf.begin() + static_cast<std::ptrdiff_t>(got);
}

void clear_folder(const fs::path& folder) {
    std::error_code ec;
    // The entries are listed before any is removed, so the iteration does not run over a folder
    // that is changing. The folder itself stays.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) remove_tree(entry);
}

// Gives the owner full access to the folder and every folder below it (links not followed).
void restore_access(const fs::path& folder) {
    std::error_code ec;
    // This has to come before the listing: a folder its owner cannot read or enter would show no
    // entries, and the folders below would be missed.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        if (it->symlink_status(st_ec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    for (const auto& sub : folders) restore_access(sub);
}

// Whether a copy of `source` would land inside itself: it holds the library (or is it).
bool holds_library(const fs::path& source, const fs::path& library) {
    // The plain comparison of paths comes first and needs nothing on disk. The second one resolves
    // links, so a source that reaches the library through a link is found too.
    if (lies_inside(library, source)) return true;
    std::error_code ec;
    const fs::path real_source = fs::canonical(source, ec);
    if (ec) return false;
    // The library may not exist yet, so weakly_canonical resolves the part that does and keeps the
    // rest as text; canonical would fail.
    const fs::path real_library = fs::weakly_canonical(normal_absolute(library), ec);
    return !ec && lies_inside(real_library, real_source);
}

// Attaches the image read-only at a folder inside staging, copies the first application bundle
// found at its top level, and detaches it again.
Status<LibraryError> unpack_dmg(const fs::path& source, const fs::path& staging) {
    fs::path mount = staging / ".montagem";
    std::error_code ec;
    fs::create_directories(mount, ec);
    if (ec) return Err{LibraryError::io(path_text(mount), ec.message())};
    ToolCommand attach{{{"hdiutil",
                         {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", arg_text(mount),
                          arg_text(source)}}}};
    if (auto ran = run_tool(kDmgLabel, attach); !ran) return ran;

    // This stands as the result when the image can be listed but holds no .app entry.
    Status<LibraryError> outcome = Err{LibraryError::no_executable(path_text(source))};
    std::error_code list_ec;
    fs::directory_iterator it(mount, list_ec);
    if (list_ec) {
        outcome = Err{LibraryError::io(path_text(mount), list_ec.message())};
    } else {
        for (fs::directory_iterator end; it != end; it.increment(list_ec)) {
            if (list_ec) break;
            if (ext_is_app(it->path())) {
                outcome = copy_tree(it->path(), staging / it->path().filename());
                break;
            }
        }
    }
    // Runs whether the copy succeeded or not, because the mount point lies in the staging folder
    // that the caller deletes. Its own result is dropped so that the outcome of the copy is the
    // one reported.
    ToolCommand detach{{{"hdiutil", {"detach", arg_text(mount), "-quiet"}}}};
    (void)run_tool(kDmgLabel, detach);
    std::error_code ignored;
    fs::remove(mount, ignored);  // only removes it when empty
    return outcome;
}

Status<LibraryError> unpack_exe(const fs::path& source, const fs::path& staging) {
    // Some installers are archives that tar can open, so that is tried first. A failure is only
    // remembered here, since the file may still turn out to be a Nullsoft installer.
    Status<LibraryError> tar = run_tool(kExeLabel, tar_command(source, staging));
    if (tar) {
        if (auto tidied = tidy_unpacked(staging); !tidied) return tidied;
    }
    // What counts is whether an executable came out, even when tar reported an error.
    if (executable_in_dir(staging)) return drop_outside_links(staging);
    if (!holds_nullsoft_marker(source)) {
        // If tar succeeded but left no WebAgent, the installer is of an unknown kind; if tar
        // failed, its own error says more and is returned.
        if (tar) return Err{LibraryError::unsupported(std::string(kUnknownExeText))};
        return tar;
    }
    // Whatever tar left is removed so that it does not mix with the files the installer writes.
    clear_folder(staging);
    // A Nullsoft installer is a Windows program; elsewhere it is not run at all.
    if constexpr (kThisOs != Os::Windows) {
        return Err{LibraryError::extract(std::string(kExeLabel), std::string(kNullsoftText))};
    }
    // Nullsoft installers take /S for a silent run and /D= for the target folder, and /D= has to
    // be the last argument.
    ToolCommand install{{{source, {"/S", "/D=" + arg_text(staging)}}}};
    if (auto ran = run_tool(kExeLabel, install); !ran) return ran;
    // The files may appear only after the started process has ended, so the folder is searched
    // every 250 ms for up to 60 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!executable_in_dir(staging) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (executable_in_dir(staging)) return ok_unit;
    return Err{LibraryError::extract(std::string(kExeLabel), std::string(kNullsoftText))};
}

// Copies the whole parent folder so that the files the executable needs come along, unless that
// folder looks like a general one such as a downloads folder. With 200 direct entries or fewer it
// is copied whole; with 201 or more, or when it cannot be listed, only the executable is copied.
Status<LibraryError> copy_executable(const fs::path& source, const fs::path& staging) {
    fs::path parent = source.parent_path();
    // A bare file name has an empty parent, which cannot be listed; "." stands for the same
    // folder.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    size_t entries = 0;
    bool listed = false;
    fs::directory_iterator it(parent, ec);
    if (!ec) {
        listed = true;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) {
                listed = false;
                break;
            }
            // Counting stops at the 201st entry, which is enough to decide; entries in subfolders
            // are not counted.
            if (++entries > 200) break;
        }
    }
    // A folder that holds the library (so the staging folder too) would be copied into itself.
    if (listed && entries <= 200 && !holds_library(parent, staging)) return copy_tree(parent, staging);
    return copy_one(source, staging / source.filename());
}

// The order of the tests decides how a source is treated. A path anywhere inside a bundle brings
// in the whole bundle, and a file named like the WebAgent is copied before the "exe" test could
// unpack it: webagent.exe goes to copy_executable, setup.exe to unpack_exe.
Status<LibraryError> unpack_into(const fs::path& source, const fs::path& staging) {
    if (auto bundle = enclosing_bundle(source)) return copy_tree(*bundle, staging / bundle->filename());

    std::string ext = lower_extension(source);
    if (ext == "dmg") return unpack_dmg(source, staging);
    if (ext == "msi") return unpack_msi(source, staging);
    if (ext == "deb") return run_and_check(kDebLabel, deb_command(source, staging), staging);
    if (ext == "rpm") return run_and_check(kRpmLabel, rpm_command(source, staging), staging);
    if (ext == "zip") return run_and_check(kZipLabel, tar_command(source, staging), staging);
    if (ext == "pkg") return Err{LibraryError::unsupported(std::string(kPkgText))};

    if (is_file(source) && is_webagent_executable(source)) return copy_executable(source, staging);
    if (is_dir(source)) return copy_tree(source, staging);
    if (ext == "exe") return unpack_exe(source, staging);
    return Err{LibraryError::unsupported(path_text(source))};
}

}  // namespace

// Compares whole components, so /data/lib2 is not inside /data/lib although the text begins alike.
// A path counts as inside itself. Links are not resolved; callers that need that pass canonical
// paths.
bool lies_inside(const fs::path& child, const fs::path& parent) {
    fs::path c = normal_absolute(child);
    fs::path p = normal_absolute(parent);
    auto ci = c.begin();
    for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
        if (ci == c.end() || *ci != *pi) return false;
    }
    return true;
}

Result<ImportedAgent, LibraryError> import_to_library(const fs::path& source, const fs::path& library) {
    return import_to_library_as(source, library, std::nullopt);
}

Result<ImportedAgent, LibraryError> import_to_library_as(const fs::path& source, const fs::path& library,
                                                         const std::optional<AgentVersion>& known) {
    // When the library already holds the known version, that copy is returned before the source is
    // looked at, so the source need not exist. The true in the result marks an agent that was
    // already there.
    if (known) {
        if (auto exe = executable_in_dir(library / display_agent_version(*known))) {
            return ImportedAgent{*exe, display_agent_version(*known), true};
        }
    }

    std::error_code ec;
    if (!fs::exists(fs::status(source, ec))) return Err{LibraryError::not_found(path_text(source))};

    // A WebAgent that already lies in the library is used where it is. Anything else in there,
    // such as an installer stored beside the versions, goes on through the normal import.
    if (lies_inside(source, library)) {
        fs::path exe = resolve_executable(source);
        if (is_file(exe) && is_webagent_executable(exe)) {
            auto v = probe_agent_version(exe);
            if (!v) v = version_from_path(exe);
            return ImportedAgent{normal_absolute(exe), version_text(v), true};
        }
    }

    // Staging is created inside the library, so copying such a folder would copy the staging
    // folder into itself.
    if (is_dir(source) && holds_library(source, library))
        return Err{LibraryError::unsupported("a pasta " + path_text(source) +
                                             " contém a biblioteca de versões e não pode ser importada; "
                                             "escolha a pasta do WebAgent")};

    // A version estimated before unpacking can spare the whole import when the library already has
    // it. A bundle or executable is probed for it; for an installer or other folder only the names
    // in its path are available.
    std::optional<AgentVersion> estimate;
    if (enclosing_bundle(source) || (is_file(source) && is_webagent_executable(source))) {
        estimate = probe_agent_version(source);
        if (!estimate) estimate = version_from_path(source);
    } else {
        estimate = version_from_path(source);
    }
    if (estimate) {
        if (auto exe = executable_in_dir(library / display_agent_version(*estimate))) {
            return ImportedAgent{*exe, display_agent_version(*estimate), true};
        }
    }

    // make_staging creates a single level, so the library folder has to exist before it is called.
    fs::create_directories(library, ec);
    if (ec) return Err{LibraryError::io(path_text(library), ec.message())};
    auto staging = make_staging(library);
    if (!staging) return Err{staging.error()};

    auto result = unpack_installer(source, library, staging->path, known);
    // Cleans up after a failure or when an existing version was found. After a successful import
    // the folder has been renamed away and there is nothing left to remove.
    remove_tree(staging->path);
    if (!result) return result;
    // The path is checked again where it now lies, whether it was just moved there or had been in
    // the library before.
    if (!usable_webagent(result->executable)) return Err{LibraryError::no_executable(path_text(source))};
    return result;
}

// Unpacks into staging, finds the executable, names the version's folder and renames staging to
// it. The caller owns staging and removes it when this returns early.
Result<ImportedAgent, LibraryError> unpack_installer(const fs::path& source, const fs::path& library,
                                                     const fs::path& staging,
                                                     const std::optional<AgentVersion>& known) {
    if (auto unpacked = unpack_into(source, staging); !unpacked) return Err{unpacked.error()};
    // Copied folders and bundles and disk images have not been tidied by unpack_into, so it is
    // done here for every source before the search.
    if (auto tidied = tidy_unpacked(staging); !tidied) return Err{tidied.error()};

    auto exe = executable_in_dir(staging);
    if (!exe) return Err{LibraryError::no_executable(path_text(source))};

    // The version read from the unpacked files wins over the one the caller knows, and the names
    // in the source's path come last.
    std::optional<AgentVersion> version = probe_agent_version(*exe);
    if (!version) version = known;
    if (!version) version = version_from_path(source);

    std::string folder_name;
    if (version) {
        folder_name = display_agent_version(*version);
    } else {
        auto digest = file_md5_hex(*exe);
        // Eight digits of the executable's MD5 give the same executable the same folder on every
        // import, so a repeated import finds it. If the file cannot be hashed the name is
        // sem-versao-00000000.
        folder_name = "sem-versao-" + (digest ? digest->substr(0, 8) : std::string(8, '0'));
    }
    fs::path destination = library / folder_name;
    // Taken before the rename, while the executable still lies in staging:
    // staging/usr/bin/webagent gives usr/bin/webagent, which is then appended to the destination.
    fs::path relative = exe->lexically_relative(staging);

    // A version already in the library is kept and never overwritten; the new copy stays in
    // staging for the caller to remove.
    if (auto existing = executable_in_dir(destination))
        return ImportedAgent{*existing, version_text(version), true};

    std::error_code ec;
    // A destination without an executable is of no use and would block the rename, so it is
    // removed. symlink_status also sees a link whose target is gone.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        fs::remove_all(destination, ec);
        if (ec) return Err{LibraryError::io(path_text(destination), ec.message())};
    }
    // The version's folder appears under its final name in one step, with its contents complete.
    // Staging must be on the same filesystem as the library, since a rename cannot cross to
    // another.
    fs::rename(staging, destination, ec);
    if (ec) return Err{LibraryError::io(path_text(destination), ec.message())};
    return ImportedAgent{destination / relative, version_text(version), false};
}

Status<LibraryError> run_tool(std::string_view label, const ToolCommand& command) {
    auto ran = run_tool_output(label, command);
    if (!ran) return Err{std::move(ran).error()};
    return ok_unit;
}

// Returns the text of the first GLib message in the output, or nothing when there is none, which
// the caller takes as success.
std::optional<std::string> msiextract_failure(std::string_view error_output) {
    // GLib writes "(msiextract:PID): WARNING **: HH:MM:SS.mmm: text"; the time may be absent.
    constexpr std::string_view kMarker = "**: ";
    const size_t marker = error_output.find(kMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view text = error_output.substr(marker + kMarker.size());
    text = text.substr(0, text.find('\n'));
    // Drops the time if there is one. In "10:22:03.120: bad file" the first ": " is at 12 and only
    // digits, colons and dots come before it, so 14 characters go and "bad file" remains. In
    // "cannot open: x" the letters before the colon keep the text whole.
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos && colon > 0 &&
        text.substr(0, colon).find_first_not_of("0123456789:.") == std::string_view::npos)
        text.remove_prefix(colon + 2);
    std::string out(trim_unicode_space(valid_utf8(text)));
    // A message without text falls back to the whole output, so that the error shown is not blank.
    if (out.empty()) out = std::string(trim_unicode_space(valid_utf8(error_output)));
    return out;
}

// Removes as much as it can and reports nothing. Unpacked folders may lack write permission, which
// blocks deleting their entries, so after a failure access is restored and the removal tried once
// more.
void remove_tree(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) return;
    // A link in place of the folder is not followed, so permissions behind it stay as they are.
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) restore_access(folder);
    fs::remove_all(folder, ec);
}

// Looks through one folder completely before going into its subfolders, so an executable near the
// top wins over a deeper one. Starting from depth 0 it searches seven levels, 0 to 6.
std::optional<fs::path> find_executable(const fs::path& folder, int depth) {
    if (depth > 6) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> folders;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code st_ec;
        auto status = it->symlink_status(st_ec);
        // Skipping links keeps the search inside the folder and free of cycles.
        if (st_ec || fs::is_symlink(status)) continue;
        const fs::path& p = it->path();
        if (fs::is_directory(status)) {
            if (ext_is_app(p)) {
                fs::path inner = resolve_executable(p);
                // A bundle that resolves to no file inside it is searched like any other folder.
                if (inner != p && is_file(inner)) return inner;
            }
            folders.push_back(p);
        } else if (fs::is_regular_file(status) && is_webagent_executable(p)) {
            std::string ext = ascii_lower(arg_text(p.extension()));
            // is_webagent_executable looks only at the stem, so names such as webagent.json or
            // webagent.dll pass it and have to be ruled out here.
            if (ext.empty() || ext == ".exe") return p;
        }
    }
    // The order of directory_iterator is unspecified; sorting makes the choice between subfolders
    // the same on every run.
    std::sort(folders.begin(), folders.end());
    for (const auto& sub : folders) {
        if (auto found = find_executable(sub, depth + 1)) return found;
    }
    return std::nullopt;
}

// Copies into the target folder, which may already exist, and stops at the first failure, leaving
// what was copied so far for the caller to remove.
Status<LibraryError> copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return Err{LibraryError::io(path_text(target), ec.message())};
    fs::directory_iterator it(source, ec);
    if (ec) return Err{LibraryError::io(path_text(source), ec.message())};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code st_ec;
        auto status = it->symlink_status(st_ec);
        if (st_ec) continue;
        fs::path dest = target / it->path().filename();
        // The status is that of the link itself, so a link to a folder is not entered, and the
        // test for a regular file below then skips it. This also prevents endless recursion
        // through a link to a parent folder.
        if (fs::is_directory(status)) {
            if (auto copied = copy_tree(it->path(), dest); !copied) return copied;
            continue;
        }
        // Pipes, devices and sockets (also behind a link) are not files to copy; opening one could
        // block for ever.
        std::error_code type_ec;
        if (!fs::is_regular_file(fs::status(it->path(), type_ec))) continue;
        if (auto copied = copy_one(it->path(), dest); !copied) return copied;
    }
    return ok_unit;
}

namespace {

// Each byte gives two lower-case digits, the high half first: 0xA7 gives 10 and 7, so "a7".
std::string hex_of(const unsigned char* bytes, unsigned len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string md5_digest(std::span<const unsigned char> bytes) {
    platform::Md5 md5;
    md5.update(bytes);
    const auto digest = md5.finish();
    return hex_of(digest.data(), static_cast<unsigned>(digest.size()));
}

// Streams the file through the digest; the result is that of the whole file's bytes.
Result<std::string, LibraryError> file_md5_hex(const fs::path& path) {
    if (std::error_code ec; !fs::is_regular_file(path, ec))
        return Err{LibraryError::io(path_text(path), "não é um arquivo comum")};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Err{
            LibraryError::io(path_text(path), std::error_code(errno, std::generic_category()).message())};
    platform::Md5 md5;
    if (!md5.ready()) return Err{LibraryError::io(path_text(path), "MD5 indisponível")};
    std::vector<char> buf(1 << 20);
    // The last read usually comes up short and ends the loop, but its bytes still count: 2.5 MiB
    // are fed as 1, 1 and 0.5 MiB. When the size is an exact multiple of the buffer the last read
    // brings nothing, hence the test of gcount.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            md5.update(
                {reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(in.gcount())});
    }
    // The loop ends at a read error as well as at the end of the file; without this test the
    // digest of a partly read file would be returned.
    if (in.bad()) return Err{LibraryError::io(path_text(path), "erro de leitura")};
    const auto digest = md5.finish();
    return hex_of(digest.data(), static_cast<unsigned>(digest.size()));
}

// ---- Unpacking commands and the check of what they left ----

ToolCommand deb_command(const fs::path& source, const fs::path& staging) {
    // Absolute paths do not depend on the folder the tool runs in, and on Linux they begin with a
    // slash, so a file name that starts with a dash is not read as an option.
    return {{{"dpkg-deb", {"-x", arg_text(normal_absolute(source)), arg_text(normal_absolute(staging))}}},
            {}};
}

// rpm2cpio's stream goes to tar, which refuses entries that climb out or write through links;
// GNU cpio follows a link an earlier entry made, even with --no-absolute-filenames.
ToolCommand rpm_command(const fs::path& source, const fs::path& staging) {
    return {{{"rpm2cpio", {arg_text(normal_absolute(source))}},
             {tar_program(), {"--no-same-owner", "-xf", "-", "-C", arg_text(normal_absolute(staging))}}},
            normal_absolute(staging)};
}

ToolCommand tar_command(const fs::path& source, const fs::path& staging) {
    // With --no-same-owner the unpacked files belong to the current user even when running as
    // root, instead of to the owners recorded in the archive.
    return {{{tar_program(),
              {"--no-same-owner", "-xf", arg_text(normal_absolute(source)), "-C",
               arg_text(normal_absolute(staging))}}},
            {}};
}

ToolCommand msiexec_command(const fs::path& source, const fs::path& staging) {
    // /a makes an administrative installation, which unpacks the files to TARGETDIR without
    // installing the product, and /qn shows no window.
    return {{{"msiexec",
              {"/a", arg_text(normal_absolute(source)), "/qn",
               "TARGETDIR=" + arg_text(normal_absolute(staging))}}},
            {}};
}

ToolCommand msiextract_command(const fs::path& source, const fs::path& staging) {
    return {{{"msiextract", {"-C", arg_text(normal_absolute(staging)), arg_text(normal_absolute(source))}}},
            {}};
}

bool link_stays_inside(const fs::path& link, const fs::path& target, const fs::path& root) {
    // An absolute target could only point into the staging folder, which is renamed away.
    if (target.empty() || target.is_absolute() || target.has_root_name() || target.has_root_directory())
        return false;
    // The first check is on the text alone. For root /s and link /s/a/l the target ../b gives /s/b
    // and passes, while ../../etc gives /etc and is refused.
    fs::path lexical = (link.parent_path() / target).lexically_normal();
    if (!lies_inside(lexical, root)) return false;
    std::error_code ec;
    // The second check follows links on disk, since a target can look inside and still lead out
    // through another link. The root is resolved too, or a library that itself lies behind a link
    // would make every target seem outside.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    // The target may not exist, so only the existing part of its path is resolved; a dangling link
    // that stays inside is kept.
    fs::path real = fs::weakly_canonical(link.parent_path() / target, ec);
    if (ec) return false;
    return lies_inside(real, real_root);
}

Status<LibraryError> drop_outside_links(const fs::path& staging) {
    // Links are collected first and removed afterwards, so each is judged against the unchanged
    // tree. The recursive iterator does not enter linked folders by default.
    std::vector<fs::path> outside;
    std::error_code ec;
    fs::recursive_directory_iterator it(staging, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        if (!fs::is_symlink(it->symlink_status(st_ec))) continue;
        fs::path target = fs::read_symlink(it->path(), st_ec);
        // A link whose target cannot be read is dropped as well.
        if (st_ec || !link_stays_inside(it->path(), target, staging)) outside.push_back(it->path());
    }
    if (ec) return Err{LibraryError::io(path_text(staging), ec.message())};
    for (const auto& link : outside) {
        // Removes the link itself, not what it points to; a link that cannot be removed fails the
        // import.
        fs::remove(link, ec);
        if (ec) return Err{LibraryError::io(path_text(link), ec.message())};
    }
    return ok_unit;
}

}  // namespace morvane
