#include <gtest/gtest.h>

#include "error.hpp"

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
        {ValidationError{ValidationError::Kind::DuplicateName, "Produção"}, "já existe um ambiente chamado \"Produção\""},
        {LaunchError{LaunchError::Kind::EarlyExit, "a porta já está em uso"}, "a porta já está em uso"},
        {LibraryError::extract("o .msi", ""), "falha ao extrair o .msi: "},
        {StoreError::create_dir("/tmp/x"), "não foi possível garantir o diretório de configuração: /tmp/x"},
        {StoreError::io("/tmp/c.json", "Permission denied"), "falha de I/O em /tmp/c.json: Permission denied"},
        {LaunchError{LaunchError::Kind::MissingVersion, ""}, "o ambiente não tem versão de WebAgent associada"},
        {ValidationError{ValidationError::Kind::NoSuchVersion, "ab12"}, "versão de WebAgent não encontrada: ab12"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// A path that is not valid UTF-8 is shown with U+FFFD in place of the bad bytes.
TEST(ErrorText, PathTextReplacesInvalidBytes) {
    EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
    EXPECT_EQ(path_text(std::filesystem::path("/tmp/versão")), "/tmp/versão");
}

}  // namespace
}  // namespace morvane
