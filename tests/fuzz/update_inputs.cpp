// What reaches the updater from outside on arbitrary bytes: the endpoint address, the manifest
// body and the signature text. No crash, no sanitizer report; an address that parses serialises
// to one that parses to itself, and a manifest that offers an update offers a newer version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "update.hpp"
#include "update_sign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = morvane::parse_url(input)) {
        const std::string href = url->href();
        auto again = morvane::parse_url(href);
        if (!again || again->href() != href) __builtin_trap();
    }

    static const auto current = *morvane::SemVer::parse("0.4.6");
    if (auto found = morvane::read_manifest(input, current, morvane::kPackagingKind); found && found.value())
        if (morvane::compare_versions(found.value()->version, current) <= 0) __builtin_trap();

    // The signature text against an empty package: it must be refused or checked, never crash.
    std::FILE* empty = std::tmpfile();
    if (empty) {
        const morvane::SignatureCheck check{
            "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzM5NEI0OERFRDM0Mjc0OApSV1JJSnpUdGpiU1V3d1BNelhk"
            "bEhVNXlXT0lFclR4NS9WL05ST3h4d1k1OCtkaFFlaTFGam9CTwo=",
            std::string(input), morvane::SemVer::parse("0.5.0")};
        (void)morvane::verify_package(empty, check);
        std::fclose(empty);
    }
    return 0;
}
