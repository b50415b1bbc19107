// Build tool: compresses every file under the page folder with Brotli and writes a C++ source
// holding the table, its perfect hash and the hash sources the content security policy needs.
// Usage: embed-ui <ui-folder> <output.cpp> [<key-prefix>=<folder>...]
// Each extra folder is stored under its prefix (the fonts, copied by the build, under "/fonts").
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "embedded_table.hpp"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string bytes;
    std::string brotli;
};

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& in, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

// A content-security-policy hash source: 'sha256-<base64 of the digest>'.
std::string hash_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The bodies of the inline elements `tag` of an HTML text (those without a src attribute).
std::vector<std::string> inline_bodies(const std::string& html, const std::string& tag) {
    std::vector<std::string> bodies;
    const std::string low = lower(html);
    const std::string open = "<" + tag;
    const std::string close = "</" + tag;
    std::size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
        std::size_t after = pos + open.size();
        if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' &&
            low[after] != '\n' && low[after] != '\r' && low[after] != '/') {
            pos = after;
            continue;
        }
        std::size_t tag_end = low.find('>', after);
        if (tag_end == std::string::npos) break;
        std::size_t end = low.find(close, tag_end + 1);
        if (end == std::string::npos) break;
        std::string attrs = low.substr(after, tag_end - after);
        if (attrs.find("src=") == std::string::npos)
            bodies.push_back(html.substr(tag_end + 1, end - tag_end - 1));
        pos = end + close.size();
    }
    return bodies;
}

std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Finds a seed under which every key gets its own slot; grows the table when a size has none.
bool perfect_hash(const std::vector<File>& files, std::uint64_t& seed, std::size_t& slot_count) {
    for (slot_count = std::max<std::size_t>(files.size(), 1);; slot_count += slot_count / 4 + 1) {
        for (seed = 0; seed < (1u << 22); ++seed) {
            std::vector<bool> used(slot_count, false);
            bool clash = false;
            for (const auto& f : files) {
                std::size_t s = morvane::embed_slot(f.key, seed, slot_count);
                if (used[s]) {
                    clash = true;
                    break;
                }
                used[s] = true;
            }
            if (!clash) return true;
        }
        if (slot_count > 16 * files.size() + 16) return false;
    }
}

// Adds every file under root, keyed by prefix + "/" + its path inside root.
bool add_folder(const fs::path& root, const std::string& prefix, std::vector<File>& files) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        File f;
        f.key = prefix + "/" + fs::relative(it->path(), root).generic_string();
        if (!read_file(it->path(), f.bytes)) {
            std::cerr << "embed-ui: cannot read " << it->path() << "\n";
            return false;
        }
        if (!compress(f.bytes, f.brotli)) {
            std::cerr << "embed-ui: cannot compress " << it->path() << "\n";
            return false;
        }
        files.push_back(std::move(f));
    }
    if (ec) {
        std::cerr << "embed-ui: cannot list " << root << ": " << ec.message() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: embed-ui <ui-folder> <output.cpp> [<key-prefix>=<folder>...]\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path out_path = argv[2];

    std::vector<File> files;
    if (!add_folder(root, "", files)) return 1;
    for (int i = 3; i < argc; ++i) {
        const std::string mount = argv[i];
        const std::size_t eq = mount.find('=');
        if (eq == std::string::npos || eq == 0 || mount[0] != '/' || mount[eq - 1] == '/') {
            std::cerr << "embed-ui: a mount is <key-prefix>=<folder>, the prefix starting with /: " << mount
                      << "\n";
            return 2;
        }
        if (!add_folder(mount.substr(eq + 1), mount.substr(0, eq), files)) return 1;
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    // A copied file would otherwise shadow, or be shadowed by, one of the page's own.
    for (std::size_t i = 1; i < files.size(); ++i)
        if (files[i].key == files[i - 1].key) {
            std::cerr << "embed-ui: two files under the key " << files[i].key << "\n";
            return 1;
        }

    std::error_code ec;
    std::uint64_t seed = 0;
    std::size_t slot_count = 0;
    if (!perfect_hash(files, seed, slot_count)) {
        std::cerr << "embed-ui: no perfect hash found\n";
        return 1;
    }
    std::vector<std::uint32_t> slots(slot_count, 0);
    for (std::size_t i = 0; i < files.size(); ++i)
        slots[morvane::embed_slot(files[i].key, seed, slot_count)] = static_cast<std::uint32_t>(i + 1);

    std::ostringstream o;
    o << "// Generated by embed-ui from the page folder; do not edit.\n"
      << "#include \"embedded_table.hpp\"\n\nnamespace morvane {\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << "\nalignas(16) const unsigned char kData" << i << "[] = {";
        const std::string& b = files[i].brotli;
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (j % 24 == 0) o << "\n";
            o << static_cast<unsigned>(static_cast<unsigned char>(b[j])) << ",";
        }
        o << "\n};\n\n";
    }
    o << "const EmbeddedEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        o << "    {" << cpp_literal(files[i].key) << ", kData" << i << ", " << files[i].bytes.size()
          << "},\n";
    o << "};\n\nconst std::uint32_t kSlots[] = {";
    for (auto s : slots) o << s << ",";
    o << "};\n\n";

    std::vector<std::string> script_hashes;
    for (const auto& f : files)
        if (f.key == "/app.js") script_hashes.push_back(hash_source(f.bytes));
    o << "const std::string_view kScriptHashes[] = {";
    for (const auto& h : script_hashes) o << cpp_literal(h) << ", ";
    o << "\"\"};\n\n";

    std::ostringstream pages;
    std::size_t page_count = 0;
    for (const auto& f : files) {
        if (f.key.size() < 5 || f.key.compare(f.key.size() - 5, 5, ".html") != 0) continue;
        auto emit = [&](const char* kind, const std::vector<std::string>& bodies) {
            o << "const std::string_view kPage" << page_count << kind << "[] = {";
            for (const auto& body : bodies) o << cpp_literal(hash_source(body)) << ", ";
            o << "\"\"};\n";
            return bodies.size();
        };
        std::size_t ns = emit("Scripts", inline_bodies(f.bytes, "script"));
        std::size_t nt = emit("Styles", inline_bodies(f.bytes, "style"));
        pages << "    {" << cpp_literal(f.key) << ", {kPage" << page_count << "Scripts, " << ns << "}, {kPage"
              << page_count << "Styles, " << nt << "}},\n";
        ++page_count;
    }
    o << "\nconst InlineHashes kPages[] = {\n"
      << pages.str() << "    {}};\n\n"
      << "const EmbeddedTable kTable{\n"
      << "    {kEntries, " << files.size() << "},\n"
      << "    {kSlots, " << slot_count << "},\n"
      << "    " << seed << "ull,\n"
      << "    {kScriptHashes, " << script_hashes.size() << "},\n"
      << "    {kPages, " << page_count << "},\n};\n\n"
      << "}  // namespace\n\nconst EmbeddedTable& compiled_ui_table() { return kTable; }\n\n"
      << "}  // namespace morvane\n";

    // Written beside and renamed, so an interrupted run leaves no half source behind.
    fs::path tmp = out_path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << o.str();
        if (!out.flush()) {
            std::cerr << "embed-ui: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out_path, ec);
    if (ec) {
        std::cerr << "embed-ui: cannot write " << out_path << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
