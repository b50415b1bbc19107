// Win32 helpers shared by the core's Windows files.
#include "platform_windows.hpp"

#include <mutex>

#include "unicode.hpp"
#include "winproc.hpp"

namespace morvane::win {

namespace fs = std::filesystem;

// The length is passed explicitly, so neither call counts a terminator and the first one returns
// the exact size to allocate. Empty input returns early because the API reports a zero length as
// an error.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Walks the UTF-16 units and appends each code point as UTF-8. Unpaired surrogates become U+FFFD,
// so such text does not survive a trip back through widen; env_text relies on that to detect it.
std::string narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra increment below skips the low half already used.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, hence the LocalFree below. No arguments are supplied, so
    // inserts such as %1 must be left unexpanded.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!out.empty() &&
           (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // A code without a system message still yields text, for example "erro 1234".
    if (out.empty()) out = "erro " + std::to_string(code);
    return out;
}

fs::path system_folder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // On success n excludes the terminator; when the buffer is too small it is the size required,
    // so n >= MAX_PATH means buf holds no usable path.
    if (n == 0 || n >= MAX_PATH) return fs::path(L"C:\\Windows\\System32");
    return fs::path(std::wstring(buf, n));
}

// A program given with a folder is returned unchecked. A bare name is looked up in the system
// folder first, then in PATH order, so "tar" becomes "tar.exe" in the first folder that has it.
std::optional<fs::path> locate_program(const fs::path& program) {
    if (program.has_parent_path()) return program;
    fs::path name = program;
    if (!name.has_extension()) name += L".exe";
    std::error_code ec;
    const fs::path in_system = system_folder() / name;
    if (fs::is_regular_file(in_system, ec)) return in_system;
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring path(n, L'\0');
    // The first call counted the terminator and this one does not, so the resize drops it.
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    size_t start = 0;
    // For "a;b" the pieces start at 0 and 2; the last end is the size, 3, so start becomes 4 and
    // the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring folder = path.substr(start, end - start);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        // A relative entry (".", an empty one) would name the current folder again.
        if (!folder.empty() && fs::path(folder).is_absolute()) {
            const fs::path candidate = fs::path(folder) / name;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool make_pipe(Pipe& pipe) {
    // Null attributes make both ends non-inheritable; a child gets only the copies start_process
    // makes.
    return CreatePipe(pipe.read.put(), pipe.write.put(), nullptr, 0) != 0;
}

Handle open_null(DWORD access) {
    return Handle(
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

namespace {

// Inheritable copies of a child's standard handles exist only while this lock is held, so two
// threads that start programs at the same moment never hand each other their pipe ends, even
// where the system ignores the handle list.
std::mutex g_start_mutex;

}  // namespace

// Returns 0 or a Win32 error code. On success the caller must close both the process and thread
// handles in started.
DWORD start_process(const fs::path& program, const std::vector<std::string>& args,
                    const std::optional<fs::path>& working_folder, DWORD flags, const StdHandles* std,
                    const STARTUPINFOW* startup_base, PROCESS_INFORMATION& started) {
    const std::optional<fs::path> located = locate_program(program);
    if (!located) return ERROR_FILE_NOT_FOUND;
    // The command line keeps the program as it was given: it is what the program sees as argv[0].
    std::wstring command_line = widen(build_command_line(program, args));
    const std::wstring application = located->wstring();
    const std::wstring folder = working_folder ? working_folder->wstring() : std::wstring();

    STARTUPINFOEXW startup{};
    if (startup_base) startup.StartupInfo = *startup_base;
    startup.StartupInfo.cb = sizeof startup.StartupInfo;

    // Declared before the inheritable copies, so on every return they are destroyed first and the
    // lock is released last.
    std::lock_guard lock(g_start_mutex);
    std::vector<Handle> inherited;
    std::vector<HANDLE> list;
    std::vector<char> attribute_buffer;
    BOOL inherit = FALSE;
    if (std) {
        // The same handle may serve twice (output and error); the list must name it once.
        auto share = [&](HANDLE h) -> HANDLE {
            // A null handle is passed on as null; the check after the three calls tells it apart
            // from a failed copy.
            if (!h) return nullptr;
            HANDLE copy = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS))
                return nullptr;
            inherited.emplace_back(copy);
            list.push_back(copy);
            return copy;
        };
        HANDLE in = share(std->in);
        HANDLE out = share(std->out);
        HANDLE err = std->err == std->out ? out : share(std->err);
        if ((std->in && !in) || (std->out && !out) || (std->err && !err)) return GetLastError();
        startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = in;
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;

        SIZE_T size = 0;
        // This call is expected to fail: it only reports the size needed.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_buffer.resize(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return GetLastError();
        // The attribute stores a pointer to the list, not its contents, so both vectors are
        // declared outside this block to outlive CreateProcessW.
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                       list.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(attributes);
            return error;
        }
        startup.lpAttributeList = attributes;
        // The larger size and the extended flag go together; without standard handles the plain
        // STARTUPINFOW size stays.
        startup.StartupInfo.cb = sizeof startup;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    // CreateProcessW may write to the command line, so it gets a mutable buffer.
    const BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, inherit, flags,
                                   nullptr, working_folder ? folder.c_str() : nullptr,
                                   reinterpret_cast<STARTUPINFOW*>(&startup), &started);
    // Read before the cleanup below, which could change the last error.
    const DWORD error = ok ? 0 : GetLastError();
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
    return error;
}

}  // namespace morvane::win
