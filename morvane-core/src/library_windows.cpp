// Windows: running the unpacking tools without a window, tar.exe, msiexec, the PowerShell queries
// and the install folders.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "library.hpp"
#include "unicode.hpp"
#include "winproc.hpp"

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n && buf) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    if (buf) LocalFree(buf);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

bool inheritable_pipe(Handle& read_end, Handle& write_end, bool inherit_read) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return false;
    SetHandleInformation(inherit_read ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
    return true;
}

std::string read_all(HANDLE h) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

// Starts a hidden process with the three standard handles; false with the error on failure.
bool start_hidden(const fs::path& program, const std::vector<std::string>& args,
                  const fs::path& working_folder, HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION& pi,
                  DWORD& error) {
    std::wstring cmd = widen(build_command_line(program, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    const wchar_t* cwd = working_folder.empty() ? nullptr : working_folder.c_str();
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, cwd, &si,
                        &pi)) {
        error = GetLastError();
        return false;
    }
    return true;
}

std::string read_pipe_to_string(HANDLE h) {
    return valid_utf8(read_all(h));
}

std::optional<std::string> env_text(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    if (!v) return std::nullopt;
    int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, v, -1, nullptr, 0, nullptr, nullptr);
    if (len <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(len - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v, -1, out.data(), len, nullptr, nullptr);
    return out;
}

}  // namespace

Result<std::string, LibraryError> run_tool_output(std::string_view label, const ToolCommand& command) {
    if (command.steps.empty()) return std::string();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle nul_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                              nullptr));
    Handle nul_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                               0, nullptr));
    Handle err_read, err_write;
    if (!inheritable_pipe(err_read, err_write, false)) {
        return Err{LibraryError::extract(std::string(label), system_message(GetLastError()))};
    }

    std::vector<PROCESS_INFORMATION> started;
    DWORD start_error = 0;
    Handle prev_read;
    for (size_t i = 0; i < command.steps.size(); ++i) {
        bool last = i + 1 == command.steps.size();
        Handle next_read, next_write;
        if (!last && !inheritable_pipe(next_read, next_write, false)) {
            start_error = GetLastError();
            break;
        }
        if (!last) SetHandleInformation(next_read.h, HANDLE_FLAG_INHERIT, 0);
        if (prev_read.h) SetHandleInformation(prev_read.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        PROCESS_INFORMATION pi{};
        if (!start_hidden(command.steps[i].program, command.steps[i].args, command.working_folder,
                          i == 0 ? nul_in.h : prev_read.h, last ? nul_out.h : next_write.h, err_write.h, pi,
                          start_error)) {
            break;
        }
        CloseHandle(pi.hThread);
        started.push_back(pi);
        prev_read.reset();
        prev_read.h = next_read.h;
        next_read.h = nullptr;
    }
    prev_read.reset();
    err_write.reset();
    if (start_error != 0) {
        for (auto& pi : started) TerminateProcess(pi.hProcess, 1);
    }
    std::string err_text = read_all(err_read.h);
    DWORD failed_code = 0;
    for (auto& pi : started) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        if (code != 0 && failed_code == 0) failed_code = code;
        CloseHandle(pi.hProcess);
    }
    if (start_error != 0) return Err{LibraryError::extract(std::string(label), system_message(start_error))};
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
    if (const wchar_t* root = _wgetenv(L"SystemRoot")) {
        windows = root;
    } else if (const wchar_t* windir = _wgetenv(L"windir")) {
        windows = windir;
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
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle nul_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                              nullptr));
    Handle out_read, out_write, err_read, err_write;
    if (!inheritable_pipe(out_read, out_write, false) || !inheritable_pipe(err_read, err_write, false)) {
        return std::nullopt;
    }
    PROCESS_INFORMATION pi{};
    DWORD error = 0;
    if (!start_hidden(L"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", query}, {}, nul_in.h,
                      out_write.h, err_write.h, pi, error)) {
        return std::nullopt;
    }
    CloseHandle(pi.hThread);
    out_write.reset();
    err_write.reset();

    std::string out_text, err_text;
    std::thread out_reader([&] { out_text = read_pipe_to_string(out_read.h); });
    std::thread err_reader([&] { err_text = read_pipe_to_string(err_read.h); });

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    bool ended = false;
    for (;;) {
        DWORD wait = WaitForSingleObject(pi.hProcess, 0);
        if (wait == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (wait != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    out_reader.join();
    err_reader.join();
    CloseHandle(pi.hProcess);
    if (!ended) return std::nullopt;
    return version_from_query_output(out_text, err_text);
}

std::vector<fs::path> installed_candidate_paths() {
    return windows_install_candidates(env_text(L"LOCALAPPDATA"), env_text(L"ProgramFiles"));
}

}  // namespace morvane
