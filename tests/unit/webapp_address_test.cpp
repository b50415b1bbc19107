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

TEST(WebAppAddress, NewClientHasAnEmptyJar) {
    const auto client = morvane::new_webapp_client("http://h/");
    ASSERT_TRUE(client.cookie_jar);
    auto jar = client.cookie_jar->lock();
    ASSERT_TRUE(jar);
    EXPECT_TRUE((*jar)->empty());
    EXPECT_EQ(morvane::format_cookie({"SID", "a=b"}), "SID=a=b");
}

}  // namespace
