// Win32 helpers shared by the core's *_windows.cpp files: text conversion, handles, error texts
// and starting programs. Included by Windows files only.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's own words for an error code, without the trailing line end.
std::string error_text(DWORD code);

// Owns one kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_h(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : m_h(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] HANDLE get() const { return m_h; }
    [[nodiscard]] explicit operator bool() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    HANDLE* put() {
        reset();
        return &m_h;
    }
    HANDLE release() {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (m_h && m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// The Windows system folder (System32).
std::filesystem::path system_folder();

// Where a program is started from. A path with a folder is used as it is; a bare name (with
// ".exe" added when it has no extension) is looked up in the system folder, then in the folders
// of PATH, never in this program's folder or the current folder, so a file planted there cannot
// stand in for a system tool. None when nothing is found.
std::optional<std::filesystem::path> locate_program(const std::filesystem::path& program);

// The standard handles a started program gets; null for none.
struct StdHandles {
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

// A pipe whose two ends this process alone holds (neither is inheritable).
struct Pipe {
    Handle read;
    Handle write;
};
[[nodiscard]] bool make_pipe(Pipe& pipe);

// The null device, for reading or writing; not inheritable.
Handle open_null(DWORD access);

// Starts `program` (located as above) with its arguments quoted into one command line. With
// `std`, the program gets those handles as its standard ones and inherits nothing else; without,
// it inherits nothing. Returns 0, or the system's error code.
[[nodiscard]] DWORD start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& working_folder, DWORD flags,
                                  const StdHandles* std, const STARTUPINFOW* startup_base,
                                  PROCESS_INFORMATION& started);

}  // namespace morvane::win
