// MD5 through the system's CNG provider (BCrypt).
#include <windows.h>
// Needs the types of windows.h, so it comes after it.
#include <bcrypt.h>

#include "library_platform.hpp"

namespace morvane::platform {

struct Md5::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Md5::Md5() : m_state(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
        m_state->algorithm = nullptr;
        return;
    }
    // With no object buffer the provider keeps the hash state itself (Windows 7 and later).
    if (!BCRYPT_SUCCESS(BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0)))
        m_state->hash = nullptr;
}

Md5::~Md5() {
    if (m_state->hash) BCryptDestroyHash(m_state->hash);
    if (m_state->algorithm) BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

bool Md5::ready() const {
    return m_state->hash != nullptr;
}

void Md5::update(std::span<const unsigned char> bytes) {
    // BCryptHashData takes at most 4 GiB at a time.
    constexpr size_t kChunk = 1u << 30;
    while (m_state->hash && !bytes.empty()) {
        const size_t n = bytes.size() < kChunk ? bytes.size() : kChunk;
        BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0);
        bytes = bytes.subspan(n);
    }
}

std::array<unsigned char, 16> Md5::finish() {
    std::array<unsigned char, 16> out{};
    if (m_state->hash) BCryptFinishHash(m_state->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    return out;
}

}  // namespace morvane::platform
