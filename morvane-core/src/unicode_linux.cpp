// Case mapping and white space from ICU.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "unicode.hpp"

namespace morvane {

// Lower-cases UTF-8 text and recognises and trims Unicode white space through ICU. Case mapping
// uses the root locale, so the result does not change with the user's language.
std::string unicode_lower(std::string_view text) {
    const auto size = int32_t(std::min<size_t>(text.size(), INT32_MAX));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_white_space(uint32_t cp) {
    // The range check comes before the cast, since a value above INT32_MAX would turn negative as
    // a UChar32.
    return cp <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = int32_t(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, len, c);
        // U8_NEXT gives a negative c for an ill-formed sequence, so broken bytes count as text and
        // stop the trim.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(size_t(begin), size_t(end - begin));
}

}  // namespace morvane
