// Environment variables changed for one test and put back when it ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace morvane::testing {

// The process environment as UTF-8 text. Windows keeps it as UTF-16, which the program reads
// with GetEnvironmentVariableW; the narrow CRT calls would use the ANSI code page.
inline std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
    auto wide = [](const std::string& s) {
        std::wstring w(s.size(), L'\0');
        w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size())));
        return w;
    };
    const std::wstring wname = wide(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
    std::string out(value.size() * 3, '\0');
    out.resize(WideCharToMultiByte(CP_UTF8, 0, value.data(), int(value.size()), out.data(), int(out.size()),
                                   nullptr, nullptr));
    return out;
#else
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

inline void put_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    auto wide = [](const std::string& s) {
        std::wstring w(s.size(), L'\0');
        w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size())));
        return w;
    };
    // Both the process block and the C runtime's copy, which _wputenv_s keeps in step.
    _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
    if (value && value->empty()) SetEnvironmentVariableW(wide(name).c_str(), L"");
    if (!value) SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!m_saved.contains(name)) m_saved[name] = get_env(name);
        put_env(name, value);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : m_saved) put_env(name, value);
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace morvane::testing
