#include "error.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Each kind shows its Portuguese text, and a wrapping CoreError shows exactly the inner text.
TEST(ErrorText, CasesShowTheirTexts) {
    struct Case {
        CoreError error;
        std::string text;
    };
    const Case cases[] = {
        {EnvironmentNotFound{}, "ambiente não encontrado"},
        {ValidationError{ValidationError::Kind::DuplicateName, "Produção"},
         "já existe um ambiente chamado \"Produção\""},
        {LaunchError{LaunchError::Kind::EarlyExit, "a porta já está em uso"}, "a porta já está em uso"},
        {LibraryError::extract("o .msi", ""), "falha ao extrair o .msi: "},
        {StoreError::create_dir("/tmp/x"), "não foi possível garantir o diretório de configuração: /tmp/x"},
        {StoreError::io("/tmp/c.json", "Permission denied"),
         "falha de I/O em /tmp/c.json: Permission denied"},
        {LaunchError{LaunchError::Kind::MissingVersion, ""},
         "o ambiente não tem versão de WebAgent associada"},
        {ValidationError{ValidationError::Kind::NoSuchVersion, "ab12"},
         "versão de WebAgent não encontrada: ab12"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// A path that has no UTF-8 form (bad bytes, or an unpaired surrogate where paths are wide) is
// shown with U+FFFD in place of the bad part only.
TEST(ErrorText, PathTextReplacesInvalidBytes) {
    using Native = std::filesystem::path::string_type;
    Native bad;
    if constexpr (sizeof(Native::value_type) == 1)
        bad = Native{'/', 't', 'm', 'p', '/', 'a', static_cast<Native::value_type>(0xFF), 'b'};
    else
        bad = Native{'/', 't', 'm', 'p', '/', 'a', static_cast<Native::value_type>(0xD800), 'b'};
    EXPECT_EQ(path_text(std::filesystem::path(bad)),
              "/tmp/a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(path_text(std::filesystem::path(u8"/tmp/versão")), "/tmp/versão");
}

}  // namespace
}  // namespace morvane
