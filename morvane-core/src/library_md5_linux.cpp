// MD5 through OpenSSL's digest interface.
#include <openssl/evp.h>

#include <algorithm>

#include "library_platform.hpp"

namespace morvane::platform {

struct Md5::State {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
};

Md5::Md5() : m_state(std::make_unique<State>()) {
    m_state->ctx = EVP_MD_CTX_new();
    // The digest is set up only when the context was allocated, so this one flag covers both steps
    // and update and finish need no null check of their own.
    m_state->ok = m_state->ctx && EVP_DigestInit_ex(m_state->ctx, EVP_md5(), nullptr) == 1;
}

Md5::~Md5() {
    // EVP_MD_CTX_free accepts null, so a failed allocation needs no test here.
    EVP_MD_CTX_free(m_state->ctx);
}

bool Md5::ready() const {
    return m_state->ok;
}

void Md5::update(std::span<const unsigned char> bytes) {
    if (m_state->ok && !bytes.empty()) EVP_DigestUpdate(m_state->ctx, bytes.data(), bytes.size());
}

std::array<unsigned char, 16> Md5::finish() {
    // EVP_DigestFinal_ex may write up to EVP_MAX_MD_SIZE bytes for a digest in general, so it gets
    // a buffer of that size and the first 16 bytes are copied out.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned len = 0;
    if (m_state->ok) EVP_DigestFinal_ex(m_state->ctx, digest.data(), &len);
    std::array<unsigned char, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace morvane::platform
