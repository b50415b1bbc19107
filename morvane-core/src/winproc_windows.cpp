// Hidden launch and console reading through the Win32 API.
#include <windows.h>

#include <thread>

#include "error.hpp"
#include "store.hpp"
#include "winproc.hpp"

namespace morvane {

namespace {

constexpr DWORD kMaxConsoleCells = 65536;

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Unpaired surrogates become U+FFFD.
std::string narrow(const wchar_t* text, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

Result<uint32_t, std::error_code> create_hidden_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& working_folder) {
    std::wstring command_line = widen(build_command_line(program, args));
    const std::wstring application = program.wstring();
    const std::wstring folder = working_folder ? working_folder->wstring() : std::wstring();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};

    // No flag that detaches or suppresses the console: the agent gets one of its own, hidden,
    // which read_console_text can attach to.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, working_folder ? folder.c_str() : nullptr,
                        &startup, &info)) {
        return Err{std::error_code(static_cast<int>(GetLastError()), std::system_category())};
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<uint32_t>(info.dwProcessId);
}

Status<std::error_code> start_reaped_process(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
    std::wstring command_line = widen(build_command_line(program, args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No application name: a bare program name such as "rundll32" is searched as usual.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        return Err{std::error_code(static_cast<int>(GetLastError()), std::system_category())};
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
                result = collapse_whitespace(narrow(chars.data(), cells == 0 ? 0 : read));
        }
        CloseHandle(out);
    }
    FreeConsole();
    return result;
}

}  // namespace morvane
