// Minisign signatures checked with libsodium: the legacy form over the whole file and the
// prehashed form over its BLAKE2b-512 digest; no platform code.
#include "update_sign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>

#include "update_manifest.hpp"

namespace morvane {
namespace {

constexpr std::size_t kChunk = 1 << 16;

std::optional<std::string> from_base64(std::string_view text) {
    // Four characters decode to three bytes, and the extra three cover a last incomplete group.
    // For 56 characters the buffer is 45 bytes, enough for the 42 of a public key.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Whitespace is skipped, so a trailing newline does no harm. With no end pointer given,
    // libsodium fails if any other character is left over, so trailing rubbish is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// The views point into text, so the decoded string must outlive them. A newline at the very end
// adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string hex_id(const unsigned char* id) {
    // Minisign shows the key id as the little-endian number of its 8 bytes.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Starts with the last byte, so bytes 01 02 up to 08 are shown as 0807060504030201.
    for (int i = 7; i >= 0; --i) {
        out += kHex[id[i] >> 4];
        out += kHex[id[i] & 15];
    }
    return out;
}

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    // Signs the bytes of sig followed by the trusted comment, and so ties that comment to this
    // file signature.
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

Result<PublicKey, std::string> read_public_key(std::string_view base64) {
    const Err<std::string> bad{"a chave pública de atualização desta build é inválida"};
    auto text = from_base64(base64);
    if (!text) return bad;
    auto ls = lines(*text);
    // The key line is the last non-empty one; a bare key line is accepted too.
    std::string_view key_line;
    // Later lines overwrite earlier ones, which is how the last suitable line wins.
    for (auto l : ls)
        if (!l.empty() && !l.starts_with("untrusted comment:")) key_line = l;
    auto raw = from_base64(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. The size
    // check comes first and makes the indexing and both copies below stay in range.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

Result<Signature, std::string> read_signature(std::string_view base64) {
    const Err<std::string> bad{"a assinatura da atualização não está na forma do minisign"};
    auto text = from_base64(base64);
    if (!text) return bad;
    auto ls = lines(*text);
    while (!ls.empty() && ls.back().empty()) ls.pop_back();
    // Exactly four lines must remain: untrusted comment, file signature, trusted comment, global
    // signature. Only blank lines at the end are forgiven.
    if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:")) return bad;
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!ls[2].starts_with(kTrusted)) return bad;
    auto sig = from_base64(ls[1]);
    auto global = from_base64(ls[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
    // signature is the bare 64 bytes.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return bad;
    Signature s;
    if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return bad;
    // The case of the second letter selects the form: "Ed" signs the file itself, "ED" its digest.
    s.prehashed = (*sig)[1] == 'D';
    std::memcpy(s.id.data(), sig->data() + 2, 8);
    std::memcpy(s.sig.data(), sig->data() + 10, s.sig.size());
    // The prefix with its space is cut off, because the global signature covers only the text
    // after it.
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    std::memcpy(s.global.data(), global->data(), s.global.size());
    return s;
}

// The version a trusted comment names in one of its tab-separated fields.
std::optional<std::string> signed_version(std::string_view comment) {
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = comment.find('\t', start);
        std::string_view field =
            comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // The first matching field decides. From "timestamp:1\tversion:v1.2.3" the result is
        // 1.2.3; the 8 removed below is the length of "version:".
        if (field.starts_with("version:")) {
            field.remove_prefix(8);
            while (field.starts_with('v')) field.remove_prefix(1);
            return std::string(field);
        }
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
}

// Reads from the stream's current position, so the caller has to place it at the start of the
// package. A read error counts as a failed signature.
bool file_signature_ok(std::FILE* file, const Signature& s, const PublicKey& key) {
    if (s.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // Hashing block by block keeps memory use constant whatever the package size. The 64-byte
        // digest is then the signed message.
        if (!read_blocks(file, [&](const unsigned char* data, std::size_t n) {
                crypto_generichash_update(&state, data, n);
            }))
            return false;
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        return crypto_sign_verify_detached(s.sig.data(), digest, sizeof digest, key.key.data()) == 0;
    }
    // The legacy form signs the whole file, so it has to be read in full.
    std::vector<unsigned char> content;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    for (;;) {
        std::size_t n = std::fread(buffer.get(), 1, kChunk, file);
        content.insert(content.end(), buffer.get(), buffer.get() + n);
        if (n < kChunk) break;
    }
    // A read error also ends the loop above with a short block, so it has to be told apart from
    // the end of the file.
    if (std::ferror(file)) return false;
    return crypto_sign_verify_detached(s.sig.data(), content.data(), content.size(), key.key.data()) == 0;
}

}  // namespace

// Checks the key id, the file signature, the global signature and then the version, stopping at
// the first failure. The stream is not closed here; that is left to the caller.
Status<std::string> verify_package(std::FILE* file, const SignatureCheck& check) {
    if (sodium_init() < 0) return Err{std::string("a biblioteca de criptografia não pôde iniciar")};
    auto key = read_public_key(check.pubkey);
    if (!key) return Err{key.error()};
    auto sig = read_signature(check.signature);
    if (!sig) return Err{sig.error()};
    // Compared first so that a package signed with a different key gets a message naming both ids
    // and not just a failed signature.
    if (sig->id != key->id)
        return Err{"a assinatura foi feita por outra chave (" + hex_id(sig->id.data()) +
                   "), não pela chave desta build (" + hex_id(key->id.data()) + ")"};
    if (!file_signature_ok(file, *sig, *key))
        return Err{std::string("a assinatura não confere com o pacote baixado")};
    // Rebuilds the message of the global signature: the 64 raw signature bytes, then the comment.
    std::string global_message(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
    global_message += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key->key.data()) != 0)
        return Err{std::string("a assinatura do comentário confiável não confere")};
    // Without an announced version the signatures alone decide.
    if (!check.announced) return ok_unit;

    // The comment may be used only from here on, once the global signature has confirmed it.
    auto version = signed_version(sig->trusted_comment);
    if (!version)
        return Err{
            std::string("The update signature does not specify the version it was signed for, which "
                        "`requireSignedVersion` "
                        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.")};
    auto parsed = SemVer::parse(*version);
    // The signed and announced versions have to agree in full, build metadata included: a
    // signature for 1.2.3+5 does not pass for 1.2.3+6. This keeps a manifest from presenting an
    // older, correctly signed package as a new version.
    if (!parsed || compare_versions(*parsed, *check.announced) != 0 ||
        parsed->build != check.announced->build)
        return Err{
            "The update was signed for version " + *version + " but the update endpoint announced version " +
            check.announced->text() +
            ". The endpoint response may have been tampered with to force installing a different release."};
    return ok_unit;
}

Status<std::string> verify_package_file(const std::filesystem::path& path, const SignatureCheck& check) {
    // The deleter closes the file on every return, after verify_package has finished with it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"),
                                                         std::fclose);
    if (!file) return Err{"não foi possível ler o pacote: " + path.string()};
    return verify_package(file.get(), check);
}

}  // namespace morvane
