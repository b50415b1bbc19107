// The error kinds of the core and their Portuguese display texts; no platform code.
#include "error.hpp"

#include <string_view>

#include "unicode.hpp"

namespace morvane {

// A valid sequence is copied whole; a bad one gives one U+FFFD and skips one byte, so reading
// resumes at the very next byte. E2 82 41 becomes two U+FFFD and then "A", since the 41 breaks the
// three-byte form and the 82 cannot start one.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The high bits of the first byte give the length; 0 marks a byte that cannot start a
        // sequence, a lone continuation byte or 0xF8 and above.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text is refused here, before the loop would read
        // past it.
        bool good = len != 0 && i + len <= in.size();
        // The mask strips the length bits, and each further byte adds six bits: C3 A9 starts as 3
        // and becomes (3 << 6) | 0x29 = 0xE9, "é".
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; good && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            good = (cc >> 6) == 0x2;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (good) {
            static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // The minimum for the length refuses overlong forms: C0 80 decodes to 0, below 0x80.
            // Surrogates and values above 0x10FFFF are no characters in UTF-8 either.
            good = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (good) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) {
    using Native = std::filesystem::path::string_type;
    // This is no template, so both branches must compile on every platform; the cast in the first
    // one lets it do so where path characters are wide.
    if constexpr (sizeof(Native::value_type) == 1) {
        // POSIX paths are bytes and pass through as they are, bad sequences replaced.
        return valid_utf8(
            std::string_view(reinterpret_cast<const char*>(p.native().data()), p.native().size()));
    } else {
        // A wide native form is UTF-16 (Windows); an unpaired surrogate becomes one U+FFFD.
        const Native& w = p.native();
        std::string out;
        out.reserve(w.size());
        for (size_t i = 0; i < w.size(); ++i) {
            const auto u = static_cast<uint32_t>(w[i]);
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && static_cast<uint32_t>(w[i + 1]) >= 0xDC00 &&
                static_cast<uint32_t>(w[i + 1]) <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of i below passes over the second half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00));
                ++i;
            } else {
                append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
            }
        }
        return out;
    }
}

StoreError StoreError::io(std::filesystem::path path, std::string error) {
    return {Kind::Io, std::move(path), std::move(error)};
}

StoreError StoreError::create_dir(std::filesystem::path folder) {
    return {Kind::CreateDir, std::move(folder), {}};
}

std::string StoreError::text() const {
    // There is no default case, so a compiler with that warning enabled points at a kind added
    // without a text. The empty return only serves a value outside the enum; the other text()
    // methods with a switch work the same way.
    switch (kind) {
        case Kind::Io: return "falha de I/O em " + path_text(path) + ": " + error;
        case Kind::CreateDir:
            return "não foi possível garantir o diretório de configuração: " + path_text(path);
    }
    return {};
}

std::string ValidationError::text() const {
    switch (kind) {
        case Kind::EmptyName: return "informe o nome do ambiente";
        case Kind::BadUrl: return "a URL precisa começar com http:// ou https://";
        case Kind::NoSuchVersion: return "versão de WebAgent não encontrada: " + value;
        case Kind::EmptyExecutable: return "o caminho do executável está vazio";
        case Kind::DuplicateName: return "já existe um ambiente chamado \"" + value + "\"";
    }
    return {};
}

LibraryError LibraryError::not_found(std::string path) {
    return {Kind::NotFound, std::move(path), {}};
}
LibraryError LibraryError::unsupported(std::string what) {
    return {Kind::Unsupported, std::move(what), {}};
}
LibraryError LibraryError::no_executable(std::string path) {
    return {Kind::NoExecutable, std::move(path), {}};
}
// Here first is the tool's label, not a path, and text() shows it right after "falha ao extrair".
LibraryError LibraryError::extract(std::string tool_label, std::string detail) {
    return {Kind::Extract, std::move(tool_label), std::move(detail)};
}
LibraryError LibraryError::io(std::string path, std::string error) {
    return {Kind::Io, std::move(path), std::move(error)};
}

std::string LibraryError::text() const {
    switch (kind) {
        case Kind::NotFound: return "arquivo não encontrado: " + first;
        case Kind::Unsupported: return "formato não suportado nesta plataforma: " + first;
        case Kind::NoExecutable: return "não achei o executável do WebAgent dentro de " + first;
        case Kind::Extract: return "falha ao extrair " + first + ": " + second;
        case Kind::Io: return "falha de I/O em " + first + ": " + second;
    }
    return {};
}

std::string LaunchError::text() const {
    switch (kind) {
        case Kind::ExecutableNotFound: return "o executável não foi encontrado: " + detail;
        case Kind::Spawn: return "falha ao iniciar o WebAgent: " + detail;
        case Kind::Browser: return "falha ao abrir o navegador: " + detail;
        case Kind::MissingVersion: return "o ambiente não tem versão de WebAgent associada";
        case Kind::VersionNotFound: return "versão de WebAgent não encontrada: " + detail;
        // The detail is already a full sentence, built by explain_early_exit, so it gets no
        // prefix.
        case Kind::EarlyExit: return detail;
    }
    return {};
}

// Each type in Inner needs a text() method; one added without it does not compile here.
std::string CoreError::text() const {
    return std::visit([](const auto& e) { return e.text(); }, m_inner);
}

}  // namespace morvane
