// The full Unicode lower-case mapping and the White_Space property, whatever tables the platform
// takes them from: ids made on one system must be the ids of the same names on another.
#include <gtest/gtest.h>

#include <string>

#include "store.hpp"
#include "unicode.hpp"

namespace morvane {
namespace {

constexpr uint64_t kTime = 1700000000000ull;

// Each name, its lower-case form, and the id it gets at kTime.
TEST(CaseMapping, LowerCaseAndIdVectors) {
    struct Case {
        const char* name;
        std::string in, lower, id;
    };
    const Case cases[] = {
        {"accents", "Produção", "produção", "ad098885dcd210f7"},
        {"dotted capital I keeps its dot as a combining mark", "İSTANBUL", "i\xCC\x87stanbul",
         "7bc45ac09d5f9550"},
        {"final sigma at the end of a word", "ΟΔΟΣ", "οδος", "aef18a84b64c7137"},
        {"sigma alone and at a word's start is not final", "ΣΑΣ Σ", "σας σ", "055e7841af2f566a"},
        {"an apostrophe is skipped when looking around a sigma", "ΑΣ'Α Α'Σ", "ασ'α α'ς", "0cfe293f2cbd0598"},
        {"title case, capital sharp s, ohm, kelvin, angstrom", "ǅ ẞ Ω K Å", "ǆ ß ω k å", "696d1862f4e35be3"},
        {"cyrillic and armenian", "ЖЁЛТЫЙ ԱԲ", "жёлтый աբ", "96311a02fbd6fd1a"},
        {"full-width latin", "ＡＢ", "ａｂ", "273e22c59632ab68"},
        {"outside the basic plane", "𐐀", "𐐨", "c7ebaeadc879e49f"},
        {"cherokee, georgian mtavruli, glagolitic", "Ᏸ Ა Ⰰ", "ᏸ ა ⰰ", "b013ef50bf918abb"},
        {"a byte that starts nothing", "\xFF", "\xEF\xBF\xBD", "7c15b8cd166ca10c"},
        {"a four-byte form cut short", "\xF0\x80\xA0x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx",
         "7d81dd7991d45657"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unicode_lower(c.in), c.lower);
        EXPECT_EQ(new_id(c.in, kTime), c.id);
        EXPECT_EQ(new_id(c.in, kTime), new_id(c.lower, kTime));
    }
}

// Every White_Space code point is trimmed, and nothing else: not the zero-width space, the
// byte-order mark or the Mongolian vowel separator, which older tables counted as space.
TEST(CaseMapping, WhiteSpaceIsTheUnicodeProperty) {
    const char32_t space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                              0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const char32_t not_space[] = {0x200B, 0xFEFF, 0x180E, 0x00AD, 0x2060, 0x1C, 0x1F};
    auto utf8 = [](char32_t cp) {
        std::string out;
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
        return out;
    };
    for (char32_t cp : space) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(cp));
        const std::string s = utf8(cp);
        EXPECT_EQ(trim_unicode_space(s + "x" + s + s), "x");
        EXPECT_TRUE(is_blank(s));
    }
    for (char32_t cp : not_space) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << unsigned(cp));
        const std::string s = utf8(cp);
        EXPECT_EQ(trim_unicode_space(s + "x" + s), s + "x" + s);
        EXPECT_FALSE(is_blank(s));
    }
}

}  // namespace
}  // namespace morvane
