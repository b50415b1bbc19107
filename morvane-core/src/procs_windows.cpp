// The process table of Windows: a Toolhelp snapshot, and taskkill for the forced kill.
#include <tlhelp32.h>
#include <windows.h>

#include "procs.hpp"
#include "winproc.hpp"

namespace morvane {

namespace {

std::string narrow(const wchar_t* text) {
    const int len = static_cast<int>(wcslen(text));
    if (len == 0) return {};
    // WC_ERR_INVALID_CHARS is not set: invalid sequences become U+FFFD.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, len, out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::filesystem::path> image_path(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    wchar_t buffer[32768];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    std::optional<std::filesystem::path> out;
    if (QueryFullProcessImageNameW(process, 0, buffer, &size))
        out = std::filesystem::path(std::wstring(buffer, size));
    CloseHandle(process);
    return out;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        info.parent = entry.th32ParentProcessID;
        info.name = narrow(entry.szExeFile);
        info.exe = image_path(entry.th32ProcessID);
        out.push_back(std::move(info));
    }
    CloseHandle(snap);
    return out;
}

void wait_for_any_exit(const std::vector<uint32_t>& pids, std::chrono::milliseconds timeout) {
    std::vector<HANDLE> handles;
    for (uint32_t pid : pids)
        if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) handles.push_back(h);
    if (!handles.empty() && handles.size() == pids.size() && handles.size() <= MAXIMUM_WAIT_OBJECTS)
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                               static_cast<DWORD>(timeout.count()));
    else
        Sleep(static_cast<DWORD>(timeout.count()));
    for (HANDLE h : handles) CloseHandle(h);
}

bool process_running(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

uint32_t current_process_id() {
    return static_cast<uint32_t>(GetCurrentProcessId());
}

void kill_process(uint32_t pid) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::filesystem::path taskkill = std::filesystem::path(std::wstring(system, n)) / L"taskkill.exe";
    std::wstring line = L"\"" + taskkill.wstring() + L"\" /PID " + std::to_wstring(pid) + L" /F";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(taskkill.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info))
        return;
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace morvane
