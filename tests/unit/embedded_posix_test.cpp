/*
 * Checks the embedded UI files from two sides: the compiled table against the sources on disk, and
 * the serving rules against small tables made here. ui_sources rebuilds the expected contents from
 * ui/ and the font cache, so the cache has to be filled before the tests run. TestTable supplies
 * contents such as cut-off brotli data or a table with no document, and must stay alive while an
 * EmbeddedFiles made from it is in use. The remaining tests call the helpers for content types,
 * policies and percent escapes directly.
 */
#include "embedded.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app_config.hpp"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

// Binary mode keeps line endings as they are, which the byte comparisons need. A file that cannot
// be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The npm folder of the set-up's cache, found as scripts/setup.sh finds it.
fs::path npm_cache() {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // Unset and empty thus count the same.
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    // The first variable that is set wins, and only this one adds no "morvane" folder:
    // MORVANE_CACHE=/c gives /c/npm, while XDG_CACHE_HOME=/c gives /c/morvane/npm.
    if (!env("MORVANE_CACHE").empty()) return fs::path(env("MORVANE_CACHE")) / "npm";
    if (!env("XDG_CACHE_HOME").empty()) return fs::path(env("XDG_CACHE_HOME")) / "morvane" / "npm";
    // Without HOME this becomes a path relative to the working directory.
    return fs::path(env("HOME")) / ".cache" / "morvane" / "npm";
}

// What the table must hold: every file under ui/, and the fonts the build copies from the cache.
std::map<std::string, std::string> ui_sources() {
    std::map<std::string, std::string> files;
    const fs::path root = fs::path(MORVANE_SOURCE_DIR) / "ui";
    // Keys are the paths below ui/ with a leading slash and forward slashes: ui/a/b.css becomes
    // /a/b.css.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files["/" + fs::relative(e.path(), root).generic_string()] = read_all(e.path());
    // On the left the key a font is served under, on the right its file below the npm cache. The
    // versions are part of the path, so a font update in the set-up has to be repeated here.
    const std::pair<const char*, const char*> fonts[] = {
        {"/fonts/FiraCode-VF.woff2", "firacode@6.2.0/distr/woff2/FiraCode-VF.woff2"},
        {"/fonts/FiraCode-Regular.ttf", "firacode@6.2.0/distr/ttf/FiraCode-Regular.ttf"},
        {"/fonts/FiraCode-OFL.txt", "firacode@6.2.0/LICENSE"},
        {"/fonts/InstrumentSans-Regular.ttf",
         "@expo-google-fonts/instrument-sans@0.4.2/400Regular/InstrumentSans_400Regular.ttf"},
        {"/fonts/InstrumentSans-Bold.ttf",
         "@expo-google-fonts/instrument-sans@0.4.2/700Bold/InstrumentSans_700Bold.ttf"},
    };
    for (const auto& [key, from] : fonts) {
        const fs::path path = npm_cache() / from;
        // An ASSERT cannot be used in a function that returns a value. A missing font is recorded
        // as a failure here, and the run goes on with empty contents for its key.
        EXPECT_TRUE(fs::is_regular_file(path)) << path << " is missing: bash scripts/setup.sh fetches it";
        files[key] = read_all(path);
    }
    return files;
}

// Builds a hash source as a policy writes it, single quotes included. The digest goes through
// base64 as raw bytes, not as hex text.
std::string sha256_source(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<unsigned char> brotli(const std::string& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::vector<unsigned char> out(size);
    // size goes in as the capacity of out and comes back as the compressed length, which is why
    // out is trimmed afterwards.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const uint8_t*>(in.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small hand-made table, for the cases the compiled one cannot show.
struct TestTable {
    std::vector<std::string> keys;
    std::vector<std::vector<unsigned char>> data;
    std::vector<EmbeddedEntry> entries;
    std::vector<std::uint32_t> slots;
    EmbeddedTable table;

    explicit TestTable(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& files) {
        for (const auto& [k, d] : files) {
            keys.push_back(k);
            data.push_back(d);
        }
        // Entries are made only after keys and data have stopped growing, so nothing in them that
        // refers to a key's text or bytes is upset by a reallocation.
        for (std::size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], data[i], 0});
        // Slots sized generously and seeded until injective, as the build tool does.
        const std::size_t n = keys.size() * 4 + 1;
        // Tries seeds until each key has a slot to itself. A slot holds the entry's index plus
        // one, leaving 0 to mean empty; three files get 13 slots holding 1, 2 and 3 among zeros.
        // The keys must differ: two equal ones would share a slot under every seed, and the loop
        // would never end.
        for (std::uint64_t seed = 0;; ++seed) {
            // Clears what the previous seed left, which would otherwise look like clashes.
            slots.assign(n, 0);
            bool clash = false;
            for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
                auto& s = slots[embed_slot(keys[i], seed, n)];
                clash = s != 0;
                s = static_cast<std::uint32_t>(i + 1);
            }
            if (!clash) {
                table = EmbeddedTable{entries, slots, seed, {}, {}};
                return;
            }
        }
    }
};

}  // namespace

// Every file under ui/ and every font is in the table, and serving its key yields its bytes unchanged.
TEST(EmbeddedFiles, ServesEveryUiFileByteForByte) {
    const auto sources = ui_sources();
    const EmbeddedFiles files = EmbeddedFiles::compiled();
    // Equal counts, together with every source key being found below, rule out extra entries in
    // the table.
    ASSERT_EQ(files.entries().size(), sources.size());
    for (const auto& [key, bytes] : sources) {
        SCOPED_TRACE(key);
        auto served = serve_embedded(files, key, kContentSecurityPolicy);
        ASSERT_TRUE(served);
        // An unknown path is answered with the document, so a served result alone does not prove
        // that the key exists.
        EXPECT_EQ(served->key, key);
        EXPECT_EQ(served->body, bytes);
        // Compression can make a very small file slightly larger, hence the allowance of 16 bytes.
        EXPECT_LT(files.find(key)->brotli.size(), bytes.size() + 16);
    }
}

// The recorded hash source of /app.js is the SHA-256 of the script as it lies in ui/.
TEST(EmbeddedFiles, ScriptHashMatchesServedScript) {
    const EmbeddedFiles files = EmbeddedFiles::compiled();
    ASSERT_EQ(files.script_hashes().size(), 1u);
    auto served = serve_embedded(files, "/app.js", kContentSecurityPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(std::string(files.script_hashes()[0]), sha256_source(served->body));
    // The opening 'sha256- takes 8 characters, the base64 of 32 bytes takes 44 and the closing
    // quote 1, together 53.
    EXPECT_EQ(files.script_hashes()[0].size(), 53u);
}

// Request paths map to keys by the trailing-slash, escape, ".html", "/index.html" and fallback rules.
TEST(EmbeddedFiles, RequestPathsResolveToKeys) {
    const EmbeddedFiles files = EmbeddedFiles::compiled();
    // "/index" is found by adding ".html", and "/index.html/" by dropping its slash.
    // "/%2e%2e/app.js" decodes to "/../app.js", which is looked up as plain text, matches no key
    // and falls back to the document. "/app.js%" keeps its malformed escape and falls back too.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/styles%2ecss", "/styles.css"},
        {"/st%79les%2Ecss", "/styles.css"},
        {"/app.js", "/app.js"},
        {"app.js", "/app.js"},
        {"/fonts/", "/index.html"},
        {"/missing.js", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
        {"/%2e%2e/app.js", "/index.html"},
        {"/app.js%", "/index.html"},
    };
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        auto served = serve_embedded(files, path, kContentSecurityPolicy);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, key);
    }
}

// The document, and only the document, carries the policy completed with 'self' and the script hash.
TEST(EmbeddedFiles, PolicyHeaderOnlyOnDocument) {
    const EmbeddedFiles files = EmbeddedFiles::compiled();
    // The directive is expected at the end because it is newly made. This holds only while
    // kContentSecurityPolicy has no script-src of its own; otherwise the sources would join that
    // one.
    std::string expected = std::string(kContentSecurityPolicy) + "; script-src 'self'";
    for (const std::string& hash : files.script_sources_for("/index.html")) expected += " " + hash;
    // The last two paths reach the document by fallback, so the policy must depend on the key
    // served, not on the path requested.
    for (const char* path : {"/", "/index", "/fonts/", "/nothing-here.js"}) {
        auto served = serve_embedded(files, path, kContentSecurityPolicy);
        ASSERT_TRUE(served);
        ASSERT_TRUE(served->policy) << path;
        EXPECT_EQ(*served->policy, expected);
        EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    }
    for (const auto& [key, bytes] : ui_sources()) {
        if (key.ends_with(".html")) continue;
        auto served = serve_embedded(files, key, kContentSecurityPolicy);
        ASSERT_TRUE(served);
        EXPECT_FALSE(served->policy) << key;
    }
}

// Content types follow the extension; unknown ones are plain bytes.
TEST(EmbeddedFiles, ContentTypes) {
    EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/styles.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("/fonts/FiraCode-VF.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/fonts/InstrumentSans-Bold.ttf"), "font/ttf");
    EXPECT_EQ(content_type_for("/fonts/FiraCode-OFL.txt"), "text/plain; charset=utf-8");
    // The extension is matched without regard to case, unlike the keys, where "/INDEX.HTML" is a
    // miss.
    EXPECT_EQ(content_type_for("/INDEX.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("/blob.bin"), "application/octet-stream");
}

// Keys outside the table miss even when they land on an occupied slot.
TEST(EmbeddedFiles, LookupIsExact) {
    const EmbeddedFiles files = EmbeddedFiles::compiled();
    // Compares addresses: find must return the table's own entry, not an equal copy.
    for (const auto& e : files.entries()) EXPECT_EQ(files.find(e.key), &e);
    for (const char* key : {"/", "index.html", "/INDEX.HTML", "/app.js ", "/app", ""})
        EXPECT_EQ(files.find(key), nullptr);
}

// Stored bytes that do not decompress count as missing; without a document nothing is served.
TEST(EmbeddedFiles, BrokenEntriesAndMissingDocument) {
    auto index = brotli("<p>doc</p>");
    auto broken = brotli("body { color: red }");
    // Half a stream starts out as valid brotli but never reaches its end, a different failure from
    // the junk bytes of /junk.js.
    broken.resize(broken.size() / 2);
    TestTable t({{"/index.html", index}, {"/styles.css", broken}, {"/junk.js", {0xff, 0xff, 0xff, 0xff}}});
    EmbeddedFiles files(t.table);
    EXPECT_FALSE(files.read("/styles.css"));
    auto served = serve_embedded(files, "/styles.css", kContentSecurityPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->body, "<p>doc</p>");
    EXPECT_EQ(serve_embedded(files, "/junk.js", kContentSecurityPolicy)->key, "/index.html");

    // With no document there is nothing to fall back to, yet a file that is in the table is still
    // served.
    TestTable no_doc({{"/app.js", brotli("1")}});
    EmbeddedFiles without(no_doc.table);
    EXPECT_FALSE(serve_embedded(without, "/", kContentSecurityPolicy));
    EXPECT_FALSE(serve_embedded(without, "/nothing", kContentSecurityPolicy));
    EXPECT_EQ(serve_embedded(without, "/app.js", kContentSecurityPolicy)->body, "1");
}

// Nonce placeholders become one fresh nonce per kind, named in the matching directive.
TEST(EmbeddedFiles, NoncePlaceholdersAreFilled) {
    const std::string doc =
        "<script nonce=\"__HOST_SCRIPT_NONCE__\"></script><style nonce=\"__HOST_STYLE_NONCE__\">"
        "</style><i nonce=\"__HOST_SCRIPT_NONCE__\"></i>";
    TestTable t({{"/index.html", brotli(doc)}});
    EmbeddedFiles files(t.table);
    // Two requests for the same document, since a nonce must be new for each response and not made
    // once per table.
    auto a = serve_embedded(files, "/", kContentSecurityPolicy);
    auto b = serve_embedded(files, "/", kContentSecurityPolicy);
    ASSERT_TRUE(a && b && a->policy);
    EXPECT_EQ(a->body.find("__HOST_"), std::string::npos);
    EXPECT_NE(a->body, b->body);
    // Skips the 7 characters of nonce=" to reach the value of the first script tag, then reads up
    // to the closing quote.
    auto nonce_at = a->body.find("nonce=\"") + 7;
    std::string nonce = a->body.substr(nonce_at, a->body.find('"', nonce_at) - nonce_at);
    // The i element uses the script placeholder as well, so it has to carry the same nonce as the
    // script tag.
    EXPECT_NE(a->body.find("<i nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(a->policy->find("script-src 'self' 'nonce-" + nonce + "'"), std::string::npos);
    // The nonce is added behind the sources already there. Browsers that know nonces ignore
    // 'unsafe-inline' once one is present.
    EXPECT_NE(a->policy->find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
}

// Sources go into the named directive (made when missing), with 'self' once and no duplicates.
TEST(EmbeddedFiles, PolicyCompletion) {
    const std::vector<std::string> h = {"'sha256-x'"};
    // The third case shows that directive names match in any case and keep their spelling, and
    // that a source already listed is not repeated. The fourth drops empty directives and surplus
    // spaces.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"default-src 'self'", "script-src", "default-src 'self'; script-src 'self' 'sha256-x'"},
        {"script-src https://a", "script-src", "script-src https://a 'self' 'sha256-x'"},
        {"SCRIPT-SRC 'self' 'sha256-x';", "script-src", "SCRIPT-SRC 'self' 'sha256-x'"},
        {"  img-src data: ;;  style-src  'self'  ", "style-src",
         "img-src data:; style-src 'self' 'sha256-x'"},
        {"", "script-src", "script-src 'self' 'sha256-x'"},
    };
    for (const auto& [policy, directive, expected] : cases)
        EXPECT_EQ(add_policy_sources(policy, directive, h), expected);
}

// Escapes decode to bytes; malformed ones stay as written.
TEST(EmbeddedFiles, PercentDecoding) {
    EXPECT_EQ(decode_percent("a%20b"), "a b");
    // One character may take several escapes: %c3%a7 gives the two UTF-8 bytes of ç.
    EXPECT_EQ(decode_percent("%41%c3%a7"), "A\xc3\xa7");
    EXPECT_EQ(decode_percent("%"), "%");
    EXPECT_EQ(decode_percent("%4"), "%4");
    // A malformed escape does not stop the decoding: %zz stays, and the %41 after it still becomes
    // A.
    EXPECT_EQ(decode_percent("%zz%41"), "%zzA");
    EXPECT_EQ(decode_percent("100%"), "100%");
}
