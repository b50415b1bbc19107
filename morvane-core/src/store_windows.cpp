// The store's file operations on Windows: the data directory, reading and the atomic replace.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "store_platform.hpp"

namespace morvane::platform {

namespace {

// Reads, replaces and copies files through Win32 calls with wide paths, and reports failures as
// the system's text. That text comes from the thread's last error, so it has to be fetched before
// another call can overwrite it. Handles close at the end of their scope, and replace_file and
// copy_file use inner blocks to fix when that happens. Environment values are converted to UTF-8
// on the way in.
std::string last_error_text() {
    return std::system_category().message(int(::GetLastError()));
}

std::optional<std::string> to_utf8(const std::wstring& w) {
    // WideCharToMultiByte reports an input length of zero as a failure, so an empty string is
    // answered before the call.
    if (w.empty()) return std::string();
    // The first call only measures. As the length is passed explicitly, no terminator is counted,
    // and n is exactly the size of the result.
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return std::nullopt;  // an unpaired surrogate: no Unicode form
    std::string out(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// INVALID_HANDLE_VALUE, which CreateFileW returns on failure, marks that there is nothing to
// close.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

}  // namespace

std::optional<std::string> env_var(const char* name) {
    // Each byte is widened on its own, so the name has to be plain ASCII.
    std::wstring wname(name, name + std::strlen(name));
    // The measuring call counts the terminator, so a variable that is set but empty gives 1 and
    // only a failed lookup gives 0.
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The second call returns the length without the terminator: for "abc" n is 4 and got is 3,
    // and the resize drops the trailing null.
    value.resize(got);
    return to_utf8(value);
}

std::filesystem::path default_data_dir() {
    return std::filesystem::path(L"C:\\") / L"Morvane";
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
    // The sharing flags let other programs write, rename or delete the file while it is being
    // read.
    Handle f{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return Err{last_error_text()};
    // A pipe or a device may never end: only a file on a disk is read.
    if (::GetFileType(f.h) != FILE_TYPE_DISK) return Err{std::string("não é um arquivo comum")};
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return Err{last_error_text()};
        // A successful read of zero bytes is the end of the file.
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

Result<Unit, WriteFailure> replace_file(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target, std::string_view content) {
    using Step = WriteFailure::Step;
    {
        // The inner block closes the handle before the move; the file is opened without sharing,
        // so the rename would otherwise be refused. CREATE_ALWAYS empties a leftover temporary
        // file.
        Handle f{::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (f.h == INVALID_HANDLE_VALUE) return Err{WriteFailure{Step::Temporary, last_error_text()}};
        DWORD written = 0;
        if (!::WriteFile(f.h, content.data(), DWORD(content.size()), &written, nullptr) ||
            written != content.size())
            return Err{WriteFailure{Step::Temporary, last_error_text()}};
        (void)::WriteFile(f.h, "\n", 1, &written, nullptr);
        // Flushed before the move, so that the target is not replaced by a file whose bytes are
        // still only in the cache.
        if (!::FlushFileBuffers(f.h)) return Err{WriteFailure{Step::Temporary, last_error_text()}};
    }
    // Copying across volumes is not enabled, so the temporary file must be on the target's volume.
    // Write-through makes the call wait until the move is on the disk.
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Err{WriteFailure{Step::Rename, last_error_text()}};
    return ok_unit;
}

Result<Unit, CopyFailure> copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                    Durable durable) {
    using Side = CopyFailure::Side;
    Handle in{::CreateFileW(source.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (in.h == INVALID_HANDLE_VALUE) return Err{CopyFailure{Side::Source, last_error_text()}};
    if (::GetFileType(in.h) != FILE_TYPE_DISK)
        return Err{CopyFailure{Side::Source, "não é um arquivo comum"}};
    {
        // The target is opened only after the source has passed its checks, because CREATE_ALWAYS
        // empties an existing file. Opening without sharing also makes a copy of a file onto
        // itself fail here, since the source handle is still open.
        Handle out{::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (out.h == INVALID_HANDLE_VALUE) return Err{CopyFailure{Side::Target, last_error_text()}};
        std::vector<char> buf(1 << 20);
        // The error text is taken where the failure happens, before the clean-up calls can change
        // the last error.
        std::optional<CopyFailure> failure;
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in.h, buf.data(), DWORD(buf.size()), &got, nullptr)) {
                failure = CopyFailure{Side::Source, last_error_text()};
                break;
            }
            if (got == 0) break;
            DWORD written = 0;
            if (!::WriteFile(out.h, buf.data(), got, &written, nullptr) || written != got) {
                failure = CopyFailure{Side::Target, last_error_text()};
                break;
            }
        }
        if (!failure && durable == Durable::Yes && !::FlushFileBuffers(out.h))
            failure = CopyFailure{Side::Target, last_error_text()};
        // The target was opened without delete sharing, so it has to be closed before the partial
        // copy can be deleted.
        if (failure) {
            ::CloseHandle(out.h);
            // Keeps the destructor from closing the same handle a second time.
            out.h = INVALID_HANDLE_VALUE;
            ::DeleteFileW(target.c_str());
            return Err{std::move(*failure)};
        }
    }
    return ok_unit;
}

}  // namespace morvane::platform
