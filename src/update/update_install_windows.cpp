// Installation on Windows: the package is the passive installer; this build does not start it yet.
#include <windows.h>

#include <vector>

#include "update_install.hpp"
#include "update_sign.hpp"

namespace morvane {

std::filesystem::path running_program() {
    // The path comes back without relying on a terminator: n is its length in wide characters, and
    // zero means failure, reported as an empty path.
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return n ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path{};
}

void restart_program(const std::filesystem::path&) {
    ExitProcess(0);
}

// Same contract as on Linux: data arrives in order, each pointer is valid only during its call,
// and false means a read error.
bool read_blocks(std::FILE* file, const std::function<void(const unsigned char*, std::size_t)>& block) {
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) block(buffer.data(), n);
        if (n < buffer.size()) return !std::ferror(file);
    }
}

Status<std::string> download_and_install(const FoundUpdate&, const std::filesystem::path&, const ChunkFn&) {
    return Err{std::string("esta build para Windows ainda não instala atualizações")};
}

}  // namespace morvane
