// ICU's default locale (and the locale variables) changed for one test and put back when it ends.
#pragma once

#include <unicode/locid.h>

#include <string>

#include "env_guard.hpp"

namespace morvane::testing {

// Makes `name` ("tr_TR") the process's locale as ICU and a child process would see it.
class LocaleGuard {
public:
    explicit LocaleGuard(const std::string& name) : m_saved(icu::Locale::getDefault()) {
        m_env.set("LANG", name + ".UTF-8");
        m_env.set("LC_ALL", name + ".UTF-8");
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name.c_str()), status);
        m_ok = U_SUCCESS(status) && name.starts_with(icu::Locale::getDefault().getLanguage());
    }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;
    ~LocaleGuard() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(m_saved, status);
    }
    bool ok() const { return m_ok; }

private:
    icu::Locale m_saved;
    EnvGuard m_env;
    bool m_ok = false;
};

}  // namespace morvane::testing
