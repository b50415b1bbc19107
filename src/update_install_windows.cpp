// Installation on Windows: the package is the passive installer; this build does not start it yet.
#include <windows.h>

#include "update.hpp"

namespace morvane {

std::filesystem::path running_program() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return n ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path{};
}

void restart_program(const std::filesystem::path&) {
    ExitProcess(0);
}

Status<std::string> download_and_install(const FoundUpdate&, const std::filesystem::path&, const ChunkFn&) {
    return Err{std::string("esta build para Windows ainda não instala atualizações")};
}

}  // namespace morvane
