// The WebAgent library: import and unpacking, version probing, upkeep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentver.hpp"
#include "error.hpp"
#include "result.hpp"
#include "store.hpp"

namespace morvane {

// Whether the path is named like a WebAgent executable.
bool is_webagent_executable(const std::filesystem::path& path);

// ---- Import and unpacking ------------------------------------------------------------------

// The result of importing into the library.
struct ImportedAgent {
    std::filesystem::path executable;     // inside the library, or where it lies for an import in place
    std::optional<std::string> detected;  // "1.0.24"; absent when no version was learned
    bool reused = false;                  // no new copy was made
    bool operator==(const ImportedAgent&) const = default;
};

// One program of a tool run, with its arguments unquoted.
struct ToolStep {
    std::filesystem::path program;  // a bare name is looked up through the search path
    std::vector<std::string> args;
    bool operator==(const ToolStep&) const = default;
};

// A tool run: one program, or a pipeline in which each step reads the previous one's output.
struct ToolCommand {
    std::vector<ToolStep> steps;
    std::filesystem::path working_folder;  // empty: this program's own
    bool operator==(const ToolCommand&) const = default;
};

// Labels of the tools, as the error texts show them.
inline constexpr std::string_view kMsiLabel = "o .msi";
inline constexpr std::string_view kDebLabel = "o .deb";
inline constexpr std::string_view kRpmLabel = "o .rpm";
inline constexpr std::string_view kZipLabel = "o .zip";
inline constexpr std::string_view kDmgLabel = "o .dmg";
inline constexpr std::string_view kExeLabel = "o instalador .exe";

inline constexpr std::string_view kPkgText =
    "instalador .pkg — instale-o uma vez e importe o web-agent.app instalado";
inline constexpr std::string_view kUnknownExeText =
    "instalador .exe desconhecido — use o .msi da TOTVS ou aponte para o web-agent.exe já instalado";
inline constexpr std::string_view kNullsoftText =
    "nem o tar do Windows nem a instalação silenciosa deixaram um web-agent.exe na pasta";

// Imports an executable, folder, bundle, installer or archive into the library folder.
[[nodiscard]] Result<ImportedAgent, LibraryError> import_to_library(const std::filesystem::path& source,
                                                                    const std::filesystem::path& library);

// The same, with the version the caller already knows (a download for a given version).
[[nodiscard]] Result<ImportedAgent, LibraryError> import_to_library_as(
    const std::filesystem::path& source, const std::filesystem::path& library,
    const std::optional<AgentVersion>& known);

// Unpacks or copies the source into the staging folder, then places it in the library.
[[nodiscard]] Result<ImportedAgent, LibraryError> unpack_installer(const std::filesystem::path& source,
                                                                   const std::filesystem::path& library,
                                                                   const std::filesystem::path& staging,
                                                                   const std::optional<AgentVersion>& known);

// The first WebAgent executable in the folder, searched six levels deep; depth is 0 from outside.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& folder, int depth = 0);

// Copies a folder's content into the target; links are copied as what they point to.
[[nodiscard]] Status<LibraryError> copy_tree(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

// The MD5 digest as 32 lower-case hexadecimal digits.
std::string md5_digest(std::span<const unsigned char> bytes);
[[nodiscard]] Result<std::string, LibraryError> file_md5_hex(const std::filesystem::path& path);

// Runs a tool without a window, with empty input, and waits for it. A tool that cannot start
// or ends with a non-zero code (any step of a pipeline) is `Extract` with its error output.
[[nodiscard]] Status<LibraryError> run_tool(std::string_view label, const ToolCommand& command);

// The same, returning the error output of a run that succeeded.
[[nodiscard]] Result<std::string, LibraryError> run_tool_output(std::string_view label,
                                                                const ToolCommand& command);

// msiextract ends with 0 even when it cannot open the package; its first warning then says
// why, without the logger's prefix. None when the output holds no warning.
std::optional<std::string> msiextract_failure(std::string_view error_output);

// Makes what a tool unpacked fit for the library: special files (pipes, devices, sockets) are
// removed, set-uid and set-gid bits cleared, everything owned by this program's user, and every
// folder open to its owner. Links are not followed.
[[nodiscard]] Status<LibraryError> tidy_unpacked(const std::filesystem::path& folder);

// Removes a folder and everything in it, giving back the owner's access to folders an archive
// made read-only or unreadable; whatever still cannot be removed is left.
void remove_tree(const std::filesystem::path& folder);

// The tar program: System32's tar.exe on Windows, bsdtar elsewhere.
std::filesystem::path tar_program();

// The command that unpacks each kind of installer into the staging folder.
ToolCommand deb_command(const std::filesystem::path& source, const std::filesystem::path& staging);
ToolCommand rpm_command(const std::filesystem::path& source, const std::filesystem::path& staging);
ToolCommand tar_command(const std::filesystem::path& source, const std::filesystem::path& staging);
ToolCommand msiexec_command(const std::filesystem::path& source, const std::filesystem::path& staging);
ToolCommand msiextract_command(const std::filesystem::path& source, const std::filesystem::path& staging);
// The platform's way to unpack a .msi: an administrative install on Windows, msiextract elsewhere.
ToolCommand msi_command(const std::filesystem::path& source, const std::filesystem::path& staging);

// Whether the symbolic link's target, read from the link's own folder, stays inside `root`.
bool link_stays_inside(const std::filesystem::path& link, const std::filesystem::path& target,
                       const std::filesystem::path& root);

// Removes every symbolic link an unpacking tool left in the staging folder whose target lies
// outside it (the link itself, never what it points to). All are judged before any is removed.
// A folder that cannot be walked is `Io`.
[[nodiscard]] Status<LibraryError> drop_outside_links(const std::filesystem::path& staging);

// ---- Version probing -------------------------------------------------------------------------

// The version of a WebAgent executable or bundle: its package.json, else its version resource.
std::optional<AgentVersion> probe_agent_version(const std::filesystem::path& path);

// The first candidate package.json that names a WebAgent version with major not 0.
std::optional<AgentVersion> version_from_package_json(std::span<const std::filesystem::path> candidates);

// The package.json files that may sit beside an executable, in the order they are read.
std::vector<std::filesystem::path> package_json_candidates(const std::filesystem::path& executable);

// A version with major 1 in the last four names of the path.
std::optional<AgentVersion> version_from_path(const std::filesystem::path& path);

// The path between PowerShell single quotes: every kind of single quote doubled.
std::string powershell_quoted(std::string_view path_text);

// The two version-information queries for an executable, in the order they are tried.
std::vector<std::string> version_queries(const std::filesystem::path& executable);

// A query's result from its output: the first version in stdout, a line feed, stderr; major not 0.
std::optional<AgentVersion> version_from_query_output(std::string_view out, std::string_view err);

// Runs one query through PowerShell, cut off after 6 seconds; nothing where there is none.
std::optional<AgentVersion> run_version_query(const std::string& query);

// ---- Work in progress ----------------------------------------------------------------------

enum class ClaimWait { Wait, NoWait };

// Marks a staging folder or a download as in use by this run, so that the start of another run
// leaves it alone. It ends with this run however the run ends, a kill included.
class WorkClaim {
public:
    WorkClaim(WorkClaim&& other) noexcept;
    WorkClaim& operator=(WorkClaim&&) = delete;
    ~WorkClaim();
    // False when the file or folder was removed before the claim was taken.
    [[nodiscard]] bool still_there() const;

private:
    WorkClaim() = default;
    friend std::optional<WorkClaim> claim_work(const std::filesystem::path& path, ClaimWait wait);
    std::intptr_t m_handle = -1;  // the platform's: a locked descriptor, or an owned mutex
    std::filesystem::path m_path;
};

// None when the path cannot be opened, or (NoWait) when another run holds it.
std::optional<WorkClaim> claim_work(const std::filesystem::path& path, ClaimWait wait);

// What a run that ended mid-way left behind: staging folders in the library and files in the
// download folder that no running import or download claims. Removed at start.
void remove_stale_work(const std::filesystem::path& library, const std::filesystem::path& downloads);

// ---- Upkeep -------------------------------------------------------------------------------

// The library folder and the download folder in the data directory, as absolute paths.
std::filesystem::path library_dir();
std::filesystem::path downloads_dir();

// Whether `child` lies inside `parent` (or is it), part by part once both are absolute and normal.
bool lies_inside(const std::filesystem::path& child, const std::filesystem::path& parent);

// Stores a version as the user gave it; the record is managed exactly when its executable lies
// in the library folder.
[[nodiscard]] Result<Version, CoreError> put_edited_version(Store& store, Version version);

// Stores an import as a managed Version, reusing a record of the same executable or version.
[[nodiscard]] Result<Version, CoreError> register_version(Store& store, const ImportedAgent& imported,
                                                          const std::optional<std::string>& label,
                                                          std::optional<uint16_t> port);

// Repairs managed records against the library folder; returns how many changed.
[[nodiscard]] Result<std::size_t, CoreError> reconcile_library(Store& store,
                                                               const std::filesystem::path& library);

// WebAgent executables in the standard install folders.
std::vector<std::filesystem::path> installed_candidates();

// The places installed_candidates looks at, from this platform's environment, in order.
std::vector<std::filesystem::path> installed_candidate_paths();

// Under LOCALAPPDATA: Programs\web-agent and Programs\WebAgent; under ProgramFiles: web-agent.
std::vector<std::filesystem::path> windows_install_candidates(
    const std::optional<std::string>& local_app_data, const std::optional<std::string>& program_files);

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share) with web-agent and WebAgent,
// then /opt/web-agent; each holding the executable "web-agent".
std::vector<std::filesystem::path> linux_install_candidates(const std::optional<std::string>& xdg_data_home,
                                                            const std::optional<std::string>& home);

}  // namespace morvane
