// Serving of the compiled page files: lookup, decompression and the policy of the document.
#include "embedded.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "unicode.hpp"

namespace morvane {

const EmbeddedEntry* EmbeddedFiles::find(std::string_view key) const {
    const auto& t = *m_table;
    if (t.slots.empty()) return nullptr;
    // Slots hold one-based entry numbers and 0 marks an empty slot: the value 3 means entries[2].
    // A number beyond the table counts as not found.
    std::uint32_t slot = t.slots[embed_slot(key, t.seed, t.slots.size())];
    if (slot == 0 || slot > t.entries.size()) return nullptr;
    const EmbeddedEntry& e = t.entries[slot - 1];
    // An unknown key also lands in some slot, so the full comparison decides. Only one slot is
    // examined, without probing, so the table must give each key a slot of its own.
    return e.key == key ? &e : nullptr;
}

std::optional<std::string> EmbeddedFiles::read(std::string_view key) const {
    const EmbeddedEntry* e = find(key);
    if (!e) return std::nullopt;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    // The recorded size is only a starting guess, since the loop doubles the buffer when it is too
    // small: 100 becomes 200. The floor of 64 keeps the doubling from being stuck at zero.
    out.resize(std::max<std::size_t>(e->size, 64));
    std::size_t avail_in = e->brotli.size();
    const uint8_t* next_in = e->brotli.data();
    std::size_t written = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = out.size() - written;
        // The output pointer is worked out anew each round because resize may move the buffer; the
        // input pointer and count carry over between rounds.
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + written;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = out.size() - avail_out;
        // A request for more input also leaves the loop. All input was handed over at the start,
        // so it means a truncated stream, which is rejected below.
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        out.resize(out.size() * 2);
    }
    BrotliDecoderDestroyInstance(st);
    // Trailing bytes after the stream's end mean the stored data is not one clean stream.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    out.resize(written);
    return out;
}

namespace {

const InlineHashes* inline_hashes(const EmbeddedTable& t, std::string_view key) {
    for (const auto& p : t.page_hashes)
        if (p.page == key) return &p;
    return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
    // The length is tested first because the unsigned subtraction would otherwise wrap around.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> split_tokens(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Replaces every occurrence of a placeholder by one nonce; returns the nonce when any was found.
std::optional<std::string> fill_nonce(std::string& body, std::string_view placeholder) {
    std::size_t pos = body.find(placeholder);
    if (pos == std::string::npos) return std::nullopt;
    // All occurrences share one nonce because the policy gets a single nonce source per
    // placeholder.
    std::string nonce = make_nonce();
    while (pos != std::string::npos) {
        body.replace(pos, placeholder.size(), nonce);
        pos = body.find(placeholder, pos + nonce.size());
    }
    return nonce;
}

}  // namespace

std::vector<std::string> EmbeddedFiles::script_sources_for(std::string_view key) const {
    // The table's script hashes go to every page, the inline ones only to their own page. Styles
    // have just the per-page list.
    std::vector<std::string> out(m_table->script_hashes.begin(), m_table->script_hashes.end());
    if (const InlineHashes* p = inline_hashes(*m_table, key))
        out.insert(out.end(), p->scripts.begin(), p->scripts.end());
    return out;
}

std::vector<std::string> EmbeddedFiles::style_sources_for(std::string_view key) const {
    std::vector<std::string> out;
    if (const InlineHashes* p = inline_hashes(*m_table, key)) out.assign(p->styles.begin(), p->styles.end());
    return out;
}

std::string decode_percent(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned again, so
        // "%2541" yields "%41". An escape cut short by the end, such as "%4", fails the length
        // test and is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    }};
    // Lowercasing lets "/LOGO.PNG" match ".png". The order of the table does not matter, as no
    // extension is the tail of another: "a.woff2" does not end in ".woff".
    std::string lower = ascii_lower(key);
    for (const auto& [ext, type] : kTypes)
        if (ends_with(lower, ext)) return type;
    return "application/octet-stream";
}

std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               std::span<const std::string> sources) {
    std::vector<std::vector<std::string>> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto tokens = split_tokens(trim(policy.substr(start, end - start)));
        // Empty pieces, from a trailing or doubled semicolon or an empty policy, are dropped here.
        if (!tokens.empty()) directives.push_back(std::move(tokens));
        start = end + 1;
    }
    const std::string name = ascii_lower(directive);
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return ascii_lower(d.front()) == name; });
    if (it == directives.end()) {
        directives.push_back({std::string(directive)});
        // push_back may move the elements, so the iterator is taken again afterwards.
        it = directives.end() - 1;
    }
    auto add = [&](const std::string& src) {
        // The search starts behind the directive's name. Adding 'self' and 'nonce-x' to "style-src
        // 'self' 'unsafe-inline'" therefore appends only 'nonce-x'.
        if (std::find(it->begin() + 1, it->end(), src) == it->end()) it->push_back(src);
    };
    add("'self'");
    for (const auto& s : sources) add(s);

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (i) out += ' ';
            out += d[i];
        }
    }
    return out;
}

std::string make_nonce() {
    // sodium_init returns 1 when the library is already set up, so repeated calls are fine. A
    // negative result ends the program, so no nonce is made without a working library.
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, 16> raw{};
    randombytes_buf(raw.data(), raw.size());
    // 16 bytes become 24 Base64 characters plus a terminating zero, which takes 25 of the 32.
    std::array<char, 32> b64{};
    sodium_bin2base64(b64.data(), b64.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    return b64.data();
}

std::optional<ServedFile> serve_embedded(const EmbeddedFiles& files, std::string_view request_path,
                                         std::string_view configured_policy) {
    std::string_view raw = request_path;
    // The slash is removed before decoding, so "/docs/" is looked up like "/docs", while a final
    // "%2F" survives as a slash. "/" becomes empty and selects index.html.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = decode_percent(raw);
    if (path.empty()) path = "index.html";
    if (path.front() == '/') path.erase(0, 1);

    // "/about" tries "/about", "/about.html" and "/about/index.html" in turn, then the main
    // document, so an unknown path is answered with the document.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    std::optional<std::string> body;
    std::string key;
    for (const auto& c : candidates) {
        if (!files.find(c)) continue;
        body = files.read(c);
        // An entry that does not decompress does not end the search; the next candidate gets its
        // turn.
        if (body) {
            key = c;
            break;
        }
    }
    if (!body) return std::nullopt;

    ServedFile served{key, std::move(*body), std::string(content_type_for(key)), std::nullopt};
    if (ends_with(key, ".html")) {
        std::string policy(configured_policy);
        auto complete = [&](std::string_view placeholder, std::string_view directive,
                            std::vector<std::string> hashes) {
            std::vector<std::string> sources;
            // fill_nonce edits served.body in place, so the body and the policy carry the same
            // nonce. With neither a placeholder nor hashes, the directive stays as configured.
            if (auto nonce = fill_nonce(served.body, placeholder))
                sources.push_back("'nonce-" + *nonce + "'");
            sources.insert(sources.end(), hashes.begin(), hashes.end());
            if (!sources.empty()) policy = add_policy_sources(policy, directive, sources);
        };
        // Both calls change the same `policy` string, so the style sources are added to the result
        // of the script step, and the header is stored only after both.
        complete(kScriptNoncePlaceholder, "script-src", files.script_sources_for(key));
        complete(kStyleNoncePlaceholder, "style-src", files.style_sources_for(key));
        served.policy = std::move(policy);
    }
    return served;
}

}  // namespace morvane
