// The page files compiled into the program, and the rules by which the shell serves them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_table.hpp"

namespace morvane {

class EmbeddedFiles {
public:
    explicit EmbeddedFiles(const EmbeddedTable& table) : m_table(&table) {}
    // The table generated from ui/ for this build.
    static EmbeddedFiles compiled() { return EmbeddedFiles(compiled_ui_table()); }

    // The entry stored under exactly this key, or null.
    const EmbeddedEntry* find(std::string_view key) const;
    // The uncompressed bytes of a file, or nothing when the key is unknown or the bytes do not decompress.
    std::optional<std::string> read(std::string_view key) const;

    std::span<const EmbeddedEntry> entries() const { return m_table->entries; }
    std::span<const std::string_view> script_hashes() const { return m_table->script_hashes; }
    // Hash sources for an HTML file about to be served: the page scripts and the file's inline ones.
    std::vector<std::string> script_sources_for(std::string_view key) const;
    std::vector<std::string> style_sources_for(std::string_view key) const;

private:
    const EmbeddedTable* m_table;
};

// Placeholders the document may hold; each response replaces them by a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__HOST_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__HOST_STYLE_NONCE__";

struct ServedFile {
    std::string key;   // the table key that answered
    std::string body;  // uncompressed bytes
    std::string content_type;
    std::optional<std::string> policy;  // the Content-Security-Policy header, documents only
};

// Answers one request path of the own origin; nothing when even the document is missing.
std::optional<ServedFile> serve_embedded(const EmbeddedFiles& files, std::string_view request_path,
                                         std::string_view configured_policy);

// Decodes %XX escapes; a malformed escape stays as written.
std::string decode_percent(std::string_view text);

// The content type the shell sends for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// Adds sources to one directive of a policy, creating the directive and 'self' as needed.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources);

// A fresh random nonce in Base64, for the nonce placeholders.
std::string make_nonce();

}  // namespace morvane
