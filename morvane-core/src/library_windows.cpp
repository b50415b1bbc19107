// Windows: running the unpacking tools without a window, tar.exe, msiexec, the PowerShell queries,
// the install folders and the claims on work in progress.
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "library.hpp"
#include "platform_windows.hpp"
#include "siphash.hpp"
#include "unicode.hpp"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::string read_all(HANDLE h) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

std::string read_pipe_to_string(HANDLE h) {
    return valid_utf8(read_all(h));
}

std::optional<std::string> env_text(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    // A value that is not valid Unicode counts as unset.
    const std::string text = win::narrow(value);
    if (win::widen(text) != value) return std::nullopt;
    return text;
}

fs::path powershell_program() {
    return win::system_folder() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace

Result<std::string, LibraryError> run_tool_output(std::string_view label, const ToolCommand& command) {
    if (command.steps.empty()) return std::string();
    const auto fail = [&](DWORD code) {
        return Err{LibraryError::extract(std::string(label), win::error_text(code))};
    };
    win::Handle null_in = win::open_null(GENERIC_READ);
    win::Handle null_out = win::open_null(GENERIC_WRITE);
    win::Pipe err;
    if (!null_in || !null_out) return fail(GetLastError());
    if (!win::make_pipe(err)) return fail(GetLastError());

    // The tools go into a job that ends them when its last handle closes, so they end with this
    // program when it is killed instead of running on. Where no job can be made they run without.
    win::Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            job.reset();
    }
    std::vector<win::Handle> started;
    DWORD start_error = 0;
    win::Handle prev_read;  // the previous step's output, read by the next step
    const std::optional<fs::path> folder =
        command.working_folder.empty() ? std::nullopt : std::optional<fs::path>(command.working_folder);
    for (size_t i = 0; i < command.steps.size(); ++i) {
        const bool last = i + 1 == command.steps.size();
        win::Pipe next;
        if (!last && !win::make_pipe(next)) {
            start_error = GetLastError();
            break;
        }
        const win::StdHandles std{i == 0 ? null_in.get() : prev_read.get(),
                                  last ? null_out.get() : next.write.get(), err.write.get()};
        PROCESS_INFORMATION pi{};
        start_error = win::start_process(command.steps[i].program, command.steps[i].args, folder,
                                         CREATE_NO_WINDOW | CREATE_SUSPENDED, &std, nullptr, pi);
        if (start_error != 0) break;
        if (job) (void)AssignProcessToJobObject(job.get(), pi.hProcess);
        ResumeThread(pi.hThread);
        CloseHandle(pi.hThread);
        started.emplace_back(pi.hProcess);
        prev_read = std::move(next.read);
    }
    prev_read.reset();
    err.write.reset();
    if (start_error != 0) {
        // The steps already running would wait forever for a partner that never came.
        for (auto& p : started) TerminateProcess(p.get(), 1);
    }
    const std::string err_text = read_all(err.read.get());
    DWORD failed_code = 0;
    for (auto& p : started) {
        WaitForSingleObject(p.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(p.get(), &code);
        if (code != 0 && failed_code == 0) failed_code = code;
    }
    if (start_error != 0) return fail(start_error);
    if (failed_code != 0)
        return Err{
            LibraryError::extract(std::string(label), std::string(trim_unicode_space(valid_utf8(err_text))))};
    return err_text;
}

// Windows files carry no set-id bits, and the tools here make no special files; the unpacked
// files belong to the user who ran them.
Status<LibraryError> tidy_unpacked(const fs::path&) {
    return ok_unit;
}

fs::path tar_program() {
    fs::path windows = L"C:\\Windows";
    if (auto root = env_text(L"SystemRoot")) {
        windows = fs::path(win::widen(*root));
    } else if (auto windir = env_text(L"windir")) {
        windows = fs::path(win::widen(*windir));
    }
    fs::path tar = windows / L"System32" / L"tar.exe";
    std::error_code ec;
    if (fs::is_regular_file(tar, ec)) return tar;
    return L"tar";
}

ToolCommand msi_command(const fs::path& source, const fs::path& staging) {
    return msiexec_command(source, staging);
}

std::optional<AgentVersion> run_version_query(const std::string& query) {
    win::Handle null_in = win::open_null(GENERIC_READ);
    win::Pipe out, err;
    if (!null_in || !win::make_pipe(out) || !win::make_pipe(err)) return std::nullopt;
    const win::StdHandles std{null_in.get(), out.write.get(), err.write.get()};
    PROCESS_INFORMATION pi{};
    if (win::start_process(powershell_program(), {"-NoProfile", "-NonInteractive", "-Command", query},
                           std::nullopt, CREATE_NO_WINDOW, &std, nullptr, pi) != 0)
        return std::nullopt;
    CloseHandle(pi.hThread);
    win::Handle process(pi.hProcess);
    out.write.reset();
    err.write.reset();

    std::string out_text, err_text;
    std::thread out_reader([&] { out_text = read_pipe_to_string(out.read.get()); });
    std::thread err_reader([&] { err_text = read_pipe_to_string(err.read.get()); });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    bool ended = false;
    for (;;) {
        const DWORD wait = WaitForSingleObject(process.get(), 0);
        if (wait == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (wait != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
    }
    out_reader.join();
    err_reader.join();
    if (!ended) return std::nullopt;
    return version_from_query_output(out_text, err_text);
}

std::vector<fs::path> installed_candidate_paths() {
    return windows_install_candidates(env_text(L"LOCALAPPDATA"), env_text(L"ProgramFiles"));
}

WorkClaim::WorkClaim(WorkClaim&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)) {}

WorkClaim::~WorkClaim() {
    if (m_handle == -1) return;
    const auto mutex = reinterpret_cast<HANDLE>(m_handle);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

bool WorkClaim::still_there() const {
    return GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A named mutex per path: the system gives it up when the owning program ends, a kill included.
// It is released by the thread that took it, which every user of a claim is.
std::optional<WorkClaim> claim_work(const fs::path& path, ClaimWait wait) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) full = path;
    const uint64_t key = siphash13(0, 0, unicode_lower(win::narrow(full.lexically_normal().native())));
    char name[64];
    std::snprintf(name, sizeof name, "Local\\morvane-work-%016llx", static_cast<unsigned long long>(key));
    HANDLE mutex = CreateMutexW(nullptr, FALSE, win::widen(name).c_str());
    if (!mutex) return std::nullopt;
    const DWORD got = WaitForSingleObject(mutex, wait == ClaimWait::Wait ? INFINITE : 0);
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return std::nullopt;
    }
    WorkClaim claim;
    claim.m_handle = reinterpret_cast<std::intptr_t>(mutex);
    claim.m_path = path;
    return claim;
}

}  // namespace morvane
