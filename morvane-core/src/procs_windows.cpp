// The process table of Windows: a Toolhelp snapshot, and taskkill for the forced kill.
#include <windows.h>
// Needs the types of windows.h, so it comes after it.
#include <tlhelp32.h>

#include "platform_windows.hpp"
#include "procs.hpp"

namespace morvane {

namespace {

std::optional<std::filesystem::path> image_path(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    wchar_t buffer[32768];
    // Counted in characters: the buffer's capacity going in, the path's length without the closing
    // null coming out, which is what the string is built from.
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
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        info.parent = entry.th32ParentProcessID;
        info.name = win::narrow(entry.szExeFile);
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
    // One wait covers the ids only if each gave a handle; otherwise the end of an unopened one
    // would go unnoticed. Above MAXIMUM_WAIT_OBJECTS (64) the call would fail at once and the
    // caller's loop would spin, so that case sleeps instead, as does an empty list.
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
    // An ended process can still be opened while someone holds a handle to it, so opening proves
    // nothing. The handle is signalled once the process ends, so a zero wait that times out means
    // it is still running.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

uint32_t current_process_id() {
    return static_cast<uint32_t>(GetCurrentProcessId());
}

void kill_process(uint32_t pid) {
    // taskkill from the system folder, by its full path; it inherits nothing of this program.
    PROCESS_INFORMATION info{};
    if (win::start_process(win::system_folder() / L"taskkill.exe", {"/PID", std::to_string(pid), "/F"},
                           std::nullopt, CREATE_NO_WINDOW, nullptr, nullptr, info) != 0)
        return;
    // Returns only after taskkill has ended, so terminate_and_wait runs its kills one after
    // another; the exit code is not read.
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace morvane
