// The base address of a WebApp's files, made from the environment's url.
#include <gtest/gtest.h>

#include "webapp.hpp"

namespace {

TEST(WebAppAddress, BaseIsTheFolderOfThePage) {
    struct Case {
        const char* url;
        const char* page;
        const char* base;
    };
    const Case cases[] = {
        {"  http://h:8080/webapp \t", "http://h:8080/webapp", "http://h:8080/webapp/"},
        {"http://h/webapp/index.html", "http://h/webapp/index.html", "http://h/webapp/"},
        {"http://h/webapp/", "http://h/webapp/", "http://h/webapp/"},
        {"http://h/webapp/?env=1", "http://h/webapp/?env=1", "http://h/webapp/"},
        {"http://h/webapp?v=1.2", "http://h/webapp?v=1.2", "http://h/webapp/"},
        {"http://h/webapp#a.b", "http://h/webapp#a.b", "http://h/webapp/"},
        // A dotted last segment is a file name, even when it is not one.
        {"http://h/app.beta", "http://h/app.beta", "http://h/"},
        // Dots in the host are no file name.
        {"https://erp.example.com:8443", "https://erp.example.com:8443", "https://erp.example.com:8443/"},
        {"https://erp.example.com", "https://erp.example.com", "https://erp.example.com/"},
        {"http://h/a/b.c/d", "http://h/a/b.c/d", "http://h/a/b.c/d/"},
    };
    for (const auto& c : cases) {
        const auto client = morvane::new_webapp_client(c.url);
        EXPECT_EQ(client.page_url, c.page) << c.url;
        EXPECT_EQ(client.base_url, c.base) << c.url;
    }
}

// A name is one segment: nothing in it may end the path, start a query or a fragment, or be read
// as an escape.
TEST(WebAppAddress, NameEncodedAsOneSegment) {
    struct Case {
        const char* name;
        const char* segment;
    };
    const Case cases[] = {
        {"web-agent_1.0.24~x64.deb", "web-agent_1.0.24~x64.deb"},
        {"web agent.deb", "web%20agent.deb"},
        {"a#b.deb", "a%23b.deb"},
        {"a?b.deb", "a%3Fb.deb"},
        {"a%41.deb", "a%2541.deb"},
        {"a+b;c=d&e.deb", "a%2Bb%3Bc%3Dd%26e.deb"},
        {"ação.deb", "a%C3%A7%C3%A3o.deb"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(morvane::encode_path_segment(c.name), c.segment) << c.name;
}

// The stored address is sent with what a request line may not carry encoded, and nothing else
// changed: escapes already there stay, and so do the scheme, the host, the query and the fragment
// marks.
TEST(WebAppAddress, RequestAddressEncodesOnlyWhatMustBe) {
    struct Case {
        const char* address;
        const char* sent;
    };
    const Case cases[] = {
        {"http://h:8080/webapp/settings.json", "http://h:8080/webapp/settings.json"},
        {"http://h/my webapp/", "http://h/my%20webapp/"},
        {"http://h/my%20webapp/", "http://h/my%20webapp/"},
        {"http://h/100%/a%2", "http://h/100%25/a%252"},
        {"http://h/p/?lang=pt&q=a b#top x", "http://h/p/?lang=pt&q=a%20b#top%20x"},
        {"http://h/a#b#c", "http://h/a#b%23c"},
        {"HTTP://H/ação/", "HTTP://H/a%C3%A7%C3%A3o/"},
        {"http://h/\\\"<>^`{|}[]", "http://h/%5C%22%3C%3E%5E%60%7B%7C%7D%5B%5D"},
        {"http://h/a\tb\r\n\x7f", "http://h/a%09b%0D%0A%7F"},
        {"http://h/!$&'()*+,;=:@~", "http://h/!$&'()*+,;=:@~"},
        {"http://h", "http://h"},
        {"http://h?x y", "http://h?x%20y"},
    };
    for (const auto& c : cases) EXPECT_EQ(morvane::encode_request_address(c.address), c.sent) << c.address;
}

TEST(WebAppAddress, NewClientHasAnEmptyJar) {
    const auto client = morvane::new_webapp_client("http://h/");
    ASSERT_TRUE(client.cookie_jar);
    auto jar = client.cookie_jar->lock();
    ASSERT_TRUE(jar);
    EXPECT_TRUE((*jar)->empty());
    EXPECT_EQ(morvane::format_cookie({"SID", "a=b"}), "SID=a=b");
}

}  // namespace
