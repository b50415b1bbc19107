// Absolute URLs as the URL Standard parses them, and the parser's error descriptions.
#include <gtest/gtest.h>

#include "update.hpp"

namespace morvane {
namespace {

TEST(UpdateUrl, ParsesAndSerialises) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"https://releases.example.com/morvane/latest.json",
         "https://releases.example.com/morvane/latest.json"},
        {"  HTTPS://Example.COM:443/a/../b/./c?x=1#f \n", "https://example.com/b/c?x=1#f"},
        {"https://example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https:example.com/x", "https://example.com/x"},
        {"https://exa\tmple.com/", "https://example.com/"},
        {"https://example.com:8443/a b", "https://example.com:8443/a%20b"},
        {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        {"https://example.com/?q='a b'", "https://example.com/?q=%27a%20b%27"},
        {"https://example.com/%2e%2E/a", "https://example.com/a"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"https://EXAMPLE.%63om/", "https://example.com/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://[0:0:0:0:0:0:0:1]:8080/", "https://[::1]:8080/"},
        {"https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"http://127.0.0.1:80/latest.json", "http://127.0.0.1/latest.json"},
        {"file:///srv/update/latest.json", "file:///srv/update/latest.json"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"foo://host:9/p", "foo://host:9/p"},
        {"foo://", "foo://"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(UpdateUrl, ErrorDescriptions) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"https://", "empty host"},
        {"https://user@/x", "empty host"},
        {"https://:443/", "empty host"},
        {"https://xn--a.example/", "invalid international domain name"},
        {"https://a\xE2\x80\x8D"
         "b.example/",
         "invalid international domain name"},
        {"https://example.com:65536/", "invalid port number"},
        {"https://example.com:8o/", "invalid port number"},
        {"https://1.2.3.256/", "invalid IPv4 address"},
        {"https://1.2.3.4.5/", "invalid IPv4 address"},
        {"https://0x100000000/", "invalid IPv4 address"},
        {"https://[::1/", "invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"https://[::1::2]/", "invalid IPv6 address"},
        {"https://exa<mple.com/", "invalid domain character"},
        {"https://exa%20mple.com/", "invalid domain character"},
        {"foo://ho^st/", "invalid domain character"},
        {"/morvane/latest.json", "relative URL without a base"},
        {"releases.example.com/latest.json", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"1https://example.com/", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url) << c.input << " gave " << url->href();
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

// An input longer than 4 GiB is refused before it is read.
TEST(UpdateUrl, OverLongInput) {
    const char byte = 'a';
    std::string_view huge(&byte, (std::size_t{1} << 32) + 1);
    auto url = parse_url(huge);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "URLs more than 4 GB are not supported");
}

}  // namespace
}  // namespace morvane
