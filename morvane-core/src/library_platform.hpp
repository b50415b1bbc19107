// What the library needs from the platform beyond its tools: the MD5 digest.
// library_md5_linux.cpp and library_md5_windows.cpp implement it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace morvane::platform {

// An MD5 digest fed in pieces, so a large installer is hashed without holding it whole.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // False when the system could not set the digest up; update and finish then do nothing.
    [[nodiscard]] bool ready() const;
    void update(std::span<const unsigned char> bytes);
    // The 16 bytes of the digest of everything fed so far; call once.
    std::array<unsigned char, 16> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace morvane::platform
