// The core's one trim and its case mapping, on hostile bytes and under a Turkish locale.
#include "unicode.hpp"

#include <gtest/gtest.h>

#include "locale_guard.hpp"

namespace morvane {
namespace {

// Unicode white space goes at both ends; an invalid or truncated sequence is kept as text,
// never counted as space and never read past the end.
TEST(TrimUnicodeSpace, Table) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"\t a b \xE2\x80\x83", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},
        {" \n\r\f\v", ""},
        {"", ""},
        {"\xF0\x80\xA0", "\xF0\x80\xA0"},    // truncated four-byte form
        {"  \xF0\x80\xA0", "\xF0\x80\xA0"},  // the same after spaces
        {"\xC0\xA0", "\xC0\xA0"},            // overlong U+00A0
        {" \xC0\xA0 ", "\xC0\xA0"},          // kept between real spaces
        {"\xE2\x80", "\xE2\x80"},            // a space's sequence cut short
        {"a \xE2\x80", "a \xE2\x80"},        // cut short at the end
        {"\xED\xA0\x80 ", "\xED\xA0\x80"},   // a surrogate
        {"\x80\x80 x", "\x80\x80 x"},        // lone continuation bytes
        {"\xFF", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(trim_unicode_space(c.in), c.out);
        EXPECT_EQ(is_blank(c.in), c.out.empty());
    }
}

// Case mapping is the root locale's whatever the user's locale: the Turkish dotted and dotless
// i never appear in a mapped file name.
TEST(UnicodeLower, IgnoresTheUserLocale) {
    const std::string root_zip = unicode_lower("PACOTE.ZIP");
    const std::string root_msi = unicode_lower("SETUP.MSI");
    testing::LocaleGuard turkish("tr_TR");
    ASSERT_TRUE(turkish.ok()) << "ICU has no Turkish locale";
    EXPECT_EQ(unicode_lower("PACOTE.ZIP"), "pacote.zip");
    EXPECT_EQ(unicode_lower("SETUP.MSI"), "setup.msi");
    EXPECT_EQ(unicode_lower("PACOTE.ZIP"), root_zip);
    EXPECT_EQ(unicode_lower("SETUP.MSI"), root_msi);
}

}  // namespace
}  // namespace morvane
