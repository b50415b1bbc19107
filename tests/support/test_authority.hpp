// A throw-away certificate authority made at test time, and a server certificate it signs, for
// HTTPS servers on loopback (httplib::SSLServer takes the two server paths). A client trusts the
// authority by its PEM file, for example through SSL_CERT_FILE. Two authorities made apart do not
// trust each other, which gives an untrusted server for free.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::testing {

// The PEM files one authority wrote.
struct TestCertificates {
    std::filesystem::path authority_cert;  // trust this
    std::filesystem::path server_cert;     // leaf signed by the authority
    std::filesystem::path server_key;      // the leaf's private key, unencrypted
};

namespace authority_detail {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

inline Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(added == 1, "adding an extension");
}

// A certificate for `key` named `common_name`; the issuer is itself when `issuer` is null.
inline Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    check(X509_set_version(cert.get(), 2) == 1, "version");
    // Random serials keep two authorities from looking like one certificate to a cache.
    BIGNUM* serial = BN_new();
    check(serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Morvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "opening a PEM file");
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const bool closed = std::fclose(f) == 0;
    check(ok && closed, "writing a PEM file");
}

}  // namespace authority_detail

// Makes a new authority and one server certificate for `names` (host names and IP addresses)
// in `folder`, which must exist; the files are named ca.pem, server.pem and server-key.pem.
inline TestCertificates make_test_authority(const std::filesystem::path& folder,
                                            const std::vector<std::string>& names = {"localhost",
                                                                                     "127.0.0.1"}) {
    using namespace authority_detail;
    const Key ca_key = new_key();
    const Cert ca = new_cert(ca_key.get(), "Morvane test authority", nullptr);
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

    const Key leaf_key = new_key();
    const Cert leaf = new_cert(leaf_key.get(), names.empty() ? "localhost" : names.front(), ca.get());
    std::string alt;
    for (const auto& n : names) {
        const bool ip = !n.empty() && n.find_first_not_of("0123456789.") == std::string::npos;
        const bool ip6 = n.find(':') != std::string::npos;
        if (!alt.empty()) alt += ",";
        alt += (ip || ip6 ? "IP:" : "DNS:") + n;
    }
    if (!alt.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, alt);
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

    TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
    write_pem(out.authority_cert, ca.get(), nullptr);
    write_pem(out.server_cert, leaf.get(), nullptr);
    write_pem(out.server_key, nullptr, leaf_key.get());
    return out;
}

}  // namespace morvane::testing
