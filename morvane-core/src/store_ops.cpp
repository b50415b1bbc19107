// Record ids, lookups, validation and the changes of the stored document.
#include <algorithm>
#include <cstdio>
#include <system_error>

#include "launcher.hpp"
#include "library.hpp"
#include "siphash.hpp"
#include "store.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

// Changes go through two layers here. The upsert functions validate a record and alter only the
// Config in memory, while the functions taking a non-const Store make a change and then write the
// whole document through save. Lookups go by id and yield pointers into the Config, null when the
// id is unknown. The queries and launch_plan only read the store, and launch_plan hands back a
// plan whose paths are already resolved.
template <class Records>
auto* find_by_id(Records& records, std::string_view id) {
    // The result points into the container itself, so it must not be kept across adding or erasing
    // records. Its constness follows Records, which lets one template serve the const and the
    // mutable lookups.
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
    return it == records.end() ? nullptr : &*it;
}

// Plain range checks keep the answer independent of the C locale and accept negative char values,
// which std::isalnum does not. check_url uses it to refuse a host of punctuation only, such as
// "...".
bool has_ascii_alnum(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

Status<CoreError> save(Store& store) {
    auto saved = save_config(store.path, store.config);
    if (!saved) return Err{std::move(saved.error())};
    return ok_unit;
}

}  // namespace

// The id is a 64-bit SipHash of the lower-cased text and the time, as 16 hex digits padded with
// zeros. The same text at the same millisecond gives the same id, even when only the letter case
// differs.
std::string new_id(std::string_view text, uint64_t time_ms) {
    std::string bytes = unicode_lower(text);
    // 0xFF occurs in no valid UTF-8, so the end of the text cannot be confused with the time bytes
    // that follow.
    bytes.push_back('\xFF');
    // The lowest byte goes first whatever the machine's byte order, so ids agree across platforms:
    // 0x0102 appends 02, 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(char((time_ms >> (8 * i)) & 0xFF));
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
    return out;
}

const Environment* find_environment(const Config& config, std::string_view id) {
    return find_by_id(config.environments, id);
}
const Version* find_version(const Config& config, std::string_view id) {
    return find_by_id(config.versions, id);
}
Environment* find_environment(Config& config, std::string_view id) {
    return find_by_id(config.environments, id);
}
Version* find_version(Config& config, std::string_view id) {
    return find_by_id(config.versions, id);
}

// Only the scheme and the host are judged; path, query and fragment may hold anything. The
// argument is not changed, so a caller that stores the address has to trim it itself.
Status<ValidationError> check_url(std::string_view url) {
    // rest and host are views into this string, so it has to stay alive and unmodified until the
    // end.
    const std::string lowered = ascii_lower(trim_unicode_space(url));
    std::string_view rest = lowered;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return Err{ValidationError{ValidationError::Kind::BadUrl, {}}};
    }
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find(' ') != std::string_view::npos || !has_ascii_alnum(host))
        return Err{ValidationError{ValidationError::Kind::BadUrl, {}}};
    return ok_unit;
}

// All checks come before the first change, so a refused record leaves the config as it was. A
// known id is replaced in its place in the list, and a new one goes to the end.
Status<ValidationError> upsert_environment(Config& config, Environment environment) {
    const std::string name(trim_unicode_space(environment.name));
    if (name.empty()) return Err{ValidationError{ValidationError::Kind::EmptyName, {}}};
    if (auto url_ok = check_url(environment.url); !url_ok) return Err{std::move(url_ok.error())};
    // Having no version is allowed, but a version that is named must exist; the error carries the
    // missing id.
    if (environment.versionId && find_version(config, *environment.versionId) == nullptr)
        return Err{ValidationError{ValidationError::Kind::NoSuchVersion, *environment.versionId}};
    // The record's own id is skipped, otherwise saving an environment without renaming it would
    // clash with itself. "Prod" and "prod" count as the same name.
    for (const auto& other : config.environments)
        if (other.id != environment.id && ascii_iequals(name, other.name))
            return Err{ValidationError{ValidationError::Kind::DuplicateName, name}};

    environment.name = name;
    // check_url trimmed only its own copy. The explicit std::string makes a new string before the
    // assignment overwrites the text the view points into.
    environment.url = std::string(trim_unicode_space(environment.url));
    if (Environment* existing = find_environment(config, environment.id)) {
        *existing = std::move(environment);
    } else {
        config.environments.push_back(std::move(environment));
    }
    return ok_unit;
}

Status<ValidationError> upsert_version(Config& config, Version version) {
    if (version.executable.empty()) return Err{ValidationError{ValidationError::Kind::EmptyExecutable, {}}};
    if (Version* existing = find_version(config, version.id)) {
        *existing = std::move(version);
    } else {
        config.versions.push_back(std::move(version));
    }
    return ok_unit;
}

// An unmanaged version counts as usable without a look at the disk; only a managed one has its
// file checked.
bool version_usable(const Version& version) {
    if (!version.managed) return true;
    const auto exe = resolve_executable(version.executable);
    // With the error code, a missing or unreachable path makes the test false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(exe, ec) && is_webagent_executable(exe);
}

Result<Environment, CoreError> put_environment(Store& store, Environment environment) {
    // Copied first, because the record is moved away before the final lookup needs its id.
    const std::string id = environment.id;
    if (auto done = upsert_environment(store.config, std::move(environment)); !done)
        return Err{std::move(done.error())};
    if (auto saved = save(store); !saved) return Err{std::move(saved.error())};
    // The stored record is returned, not the argument, so the caller sees the trimmed name and
    // address.
    return *find_environment(store.config, id);
}

Result<Version, CoreError> put_version(Store& store, Version version) {
    const std::string id = version.id;
    if (auto done = upsert_version(store.config, std::move(version)); !done)
        return Err{std::move(done.error())};
    if (auto saved = save(store); !saved) return Err{std::move(saved.error())};
    return *find_version(store.config, id);
}

// False means that no such id existed, in which case the file is not rewritten; a failed save is
// an error instead.
Result<bool, CoreError> remove_environment(Store& store, std::string_view id) {
    const auto removed =
        std::erase_if(store.config.environments, [&](const Environment& e) { return e.id == id; });
    if (removed == 0) return false;
    if (auto saved = save(store); !saved) return Err{std::move(saved.error())};
    return true;
}

Result<bool, CoreError> remove_version(Store& store, std::string_view id) {
    const auto removed = std::erase_if(store.config.versions, [&](const Version& v) { return v.id == id; });
    if (removed == 0) return false;
    // Environments that used the version lose the reference. Left in place, it would make
    // upsert_environment refuse their next edit with NoSuchVersion. An environment without a
    // version never compares equal to the id.
    for (auto& e : store.config.environments)
        if (e.versionId == id) e.versionId.reset();
    if (auto saved = save(store); !saved) return Err{std::move(saved.error())};
    return true;
}

// Returns the new state of the flag. Unlike the remove functions, it treats an unknown id as an
// error.
Result<bool, CoreError> flip_favorite(Store& store, std::string_view id) {
    Environment* e = find_environment(store.config, id);
    if (e == nullptr) return Err{EnvironmentNotFound{}};
    e->favorite = !e->favorite;
    const bool now = e->favorite;
    if (auto saved = save(store); !saved) return Err{std::move(saved.error())};
    return now;
}

// An unknown id is no error and changes no record; the document is saved in either case.
Status<CoreError> mark_environment_used(Store& store, std::string_view id) {
    const uint64_t now = now_ms();
    if (Environment* e = find_environment(store.config, id)) e->lastUsedAt = now;
    return save(store);
}

// The settings are replaced as a whole, without validation, so the caller has to pass every value
// it wants kept.
Status<CoreError> set_settings(Store& store, Settings settings) {
    store.config.settings = std::move(settings);
    return save(store);
}

// True only for a managed version that exists in the config but fails version_usable. An unknown
// environment, no version or an unknown version gives false; launch_plan has its own error for
// each of those.
bool assigned_version_broken(const Store& store, std::string_view id) {
    const Environment* e = find_environment(store.config, id);
    if (e == nullptr || !e->versionId) return false;
    const Version* v = find_version(store.config, *e->versionId);
    if (v == nullptr || !v->managed) return false;
    return !version_usable(*v);
}

Result<LaunchPlan, CoreError> launch_plan(const Store& store, std::string_view id) {
    const Environment* e = find_environment(store.config, id);
    if (e == nullptr) return Err{EnvironmentNotFound{}};
    if (!e->versionId) return Err{LaunchError{LaunchError::Kind::MissingVersion, {}}};
    const Version* v = find_version(store.config, *e->versionId);
    if (v == nullptr) return Err{LaunchError{LaunchError::Kind::VersionNotFound, *e->versionId}};
    LaunchPlan plan{*e, *v, store.config.settings};
    // Only the plan's copy gets the resolved path; the store keeps the path as configured.
    plan.version.executable = resolve_executable(v->executable);
    // The process table reports the real path of a running program; through a linked folder the
    // started agent would otherwise never be recognised as the one that listens.
    std::error_code ec;
    // canonical fails when the file does not exist; the resolved path then stays, and the plan is
    // still returned.
    if (auto real = std::filesystem::canonical(plan.version.executable, ec); !ec)
        plan.version.executable = real;
    return plan;
}

}  // namespace morvane
