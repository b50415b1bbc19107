// The core's error kinds and their Portuguese display texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace morvane {

struct StoreError {
    enum class Kind { Io, CreateDir };
    Kind kind = Kind::Io;
    std::filesystem::path path;  // the file (Io) or the folder (CreateDir)
    std::string error;           // the operating system's words (Io only)

    static StoreError io(std::filesystem::path path, std::string error);
    static StoreError create_dir(std::filesystem::path folder);
    std::string text() const;
};

struct ValidationError {
    enum class Kind { EmptyName, BadUrl, NoSuchVersion, EmptyExecutable, DuplicateName };
    Kind kind = Kind::EmptyName;
    std::string value;  // the version id (NoSuchVersion) or the trimmed name (DuplicateName)

    std::string text() const;
};

struct LibraryError {
    enum class Kind { NotFound, Unsupported, NoExecutable, Extract, Io };
    Kind kind = Kind::NotFound;
    std::string first;   // path text, unsupported text, or tool label
    std::string second;  // Extract detail or Io system error

    static LibraryError not_found(std::string path);
    static LibraryError unsupported(std::string what);
    static LibraryError no_executable(std::string path);
    static LibraryError extract(std::string tool_label, std::string detail);
    static LibraryError io(std::string path, std::string error);
    std::string text() const;
};

struct LaunchError {
    enum class Kind { ExecutableNotFound, Spawn, Browser, MissingVersion, VersionNotFound, EarlyExit };
    Kind kind = Kind::Spawn;
    std::string detail;  // what the case carries; empty for MissingVersion

    std::string text() const;
};

struct EnvironmentNotFound {
    std::string text() const { return "ambiente não encontrado"; }
};

class CoreError {
public:
    using Inner = std::variant<StoreError, ValidationError, LaunchError, LibraryError, EnvironmentNotFound>;

    CoreError(StoreError e) : m_inner(std::move(e)) {}
    CoreError(ValidationError e) : m_inner(std::move(e)) {}
    CoreError(LaunchError e) : m_inner(std::move(e)) {}
    CoreError(LibraryError e) : m_inner(std::move(e)) {}
    CoreError(EnvironmentNotFound e) : m_inner(e) {}

    const Inner& inner() const { return m_inner; }
    template <class K>
    const K* as() const { return std::get_if<K>(&m_inner); }
    std::string text() const;

private:
    Inner m_inner;
};

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The path as display text: Unicode, with what cannot be shown replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace morvane
