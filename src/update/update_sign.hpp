// Minisign signatures over a downloaded package.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app_config.hpp"
#include "result.hpp"

namespace morvane {

struct SignatureCheck {
    std::string pubkey;               // base64 of the public-key file
    std::string signature;            // base64 of the signature file
    std::optional<SemVer> announced;  // with requireSignedVersion: the manifest's version
};

// Verifies the file against a minisign signature (legacy "Ed" or prehashed "ED"), the key id,
// the global signature over the trusted comment, and the signed version when one is announced.
// Reads `file` from where it stands to its end.
[[nodiscard]] Status<std::string> verify_package(std::FILE* file, const SignatureCheck& check);
// Hands the file's content from where it stands to its end to `block`, piece by piece, in
// memory that does not grow with the file; false on a read error. Each platform's installation
// file holds it.
[[nodiscard]] bool read_blocks(std::FILE* file,
                               const std::function<void(const unsigned char*, std::size_t)>& block);
[[nodiscard]] Status<std::string> verify_package_file(const std::filesystem::path& file,
                                                      const SignatureCheck& check);

}  // namespace morvane
