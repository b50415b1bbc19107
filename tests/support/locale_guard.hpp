// The process's locale (ICU's default and the locale variables; the thread locale on Windows)
// changed for one test and put back when it ends.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/locid.h>
#endif

#include "env_guard.hpp"

namespace morvane::testing {

// Makes `name` ("tr_TR") the process's locale as ICU, Windows and a child process would see it.
class LocaleGuard {
public:
    explicit LocaleGuard(const std::string& name) {
        m_env.set("LANG", name + ".UTF-8");
        m_env.set("LC_ALL", name + ".UTF-8");
#ifdef _WIN32
        m_saved = GetThreadLocale();
        std::wstring tag(name.begin(), name.end());
        for (wchar_t& c : tag)
            if (c == L'_') c = L'-';
        const LCID wanted = LocaleNameToLCID(tag.c_str(), 0);
        m_ok = wanted != 0 && SetThreadLocale(wanted) && GetThreadLocale() == wanted;
#else
        m_saved = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name.c_str()), status);
        m_ok = U_SUCCESS(status) && name.starts_with(icu::Locale::getDefault().getLanguage());
#endif
    }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;
    ~LocaleGuard() {
#ifdef _WIN32
        SetThreadLocale(m_saved);
#else
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(m_saved, status);
#endif
    }
    bool ok() const {
        return m_ok;
    }

private:
#ifdef _WIN32
    LCID m_saved = 0;
#else
    icu::Locale m_saved;
#endif
    EnvGuard m_env;
    bool m_ok = false;
};

}  // namespace morvane::testing
