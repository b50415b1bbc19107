// Hidden launch and console reading through the Win32 API.
#include <thread>

#include "platform_windows.hpp"
#include "winproc.hpp"

namespace morvane {

namespace {

constexpr DWORD kMaxConsoleCells = 65536;

std::error_code system_error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

}  // namespace

Result<uint32_t, StartFailure> create_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_folder) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // No flag that detaches or suppresses the console: the agent gets one of its own, hidden,
    // which read_console_text can attach to. It inherits no handle of this program.
    if (const DWORD error = win::start_process(program, args, working_folder, CREATE_UNICODE_ENVIRONMENT,
                                               nullptr, &startup, info))
        return Err{StartFailure{system_error(error)}};
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<uint32_t>(info.dwProcessId);
}

Status<std::error_code> start_reaped_process(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    PROCESS_INFORMATION info{};
    // A bare name such as "rundll32" comes from the system folder, never from this program's
    // folder or the current one.
    if (const DWORD error =
            win::start_process(program, args, std::nullopt, CREATE_NO_WINDOW, nullptr, nullptr, info))
        return Err{system_error(error)};
    CloseHandle(info.hThread);
    HANDLE process = info.hProcess;
    try {
        std::thread([process] {
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(process);
    }
    return ok_unit;
}

std::optional<std::string> read_console_text(uint32_t pid) {
    if (GetConsoleWindow() != nullptr) return std::nullopt;
    if (!AttachConsole(static_cast<DWORD>(pid))) return std::nullopt;
    std::optional<std::string> result;
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        CONSOLE_SCREEN_BUFFER_INFO buffer{};
        if (GetConsoleScreenBufferInfo(out, &buffer)) {
            const DWORD width = buffer.dwSize.X > 0 ? static_cast<DWORD>(buffer.dwSize.X) : 0;
            const DWORD rows =
                buffer.dwCursorPosition.Y + 1 > 1 ? static_cast<DWORD>(buffer.dwCursorPosition.Y + 1) : 1;
            DWORD cells = width * rows;
            if (cells > kMaxConsoleCells) cells = kMaxConsoleCells;
            std::wstring chars(cells, L' ');
            DWORD read = 0;
            if (cells == 0 || ReadConsoleOutputCharacterW(out, chars.data(), cells, COORD{0, 0}, &read))
                result =
                    collapse_whitespace(win::narrow(std::wstring_view(chars.data(), cells == 0 ? 0 : read)));
        }
        CloseHandle(out);
    }
    FreeConsole();
    return result;
}

}  // namespace morvane
