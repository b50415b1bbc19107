// Case mapping and white space from Windows' own tables: LCMapStringEx lower-cases, and the two
// SpecialCasing rules it lacks are applied here, so the result matches the full Unicode
// lower-case mapping (and record ids match those made on other systems).
#include <windows.h>

#include <string>

#include "unicode.hpp"

namespace morvane {

namespace {

constexpr wchar_t kCapitalIWithDot = 0x0130;
constexpr wchar_t kCapitalSigma = 0x03A3;
constexpr wchar_t kSmallSigma = 0x03C3;
constexpr wchar_t kFinalSigma = 0x03C2;

// Invalid sequences become U+FFFD, one for each maximal part of a sequence that could have been
// valid, as ICU counts them on the other builds.
std::wstring utf16_of(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(utf8[i++]);
        uint32_t cp = 0xFFFD;
        size_t need = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        if (need) {
            uint32_t v = c & (need == 1 ? 0x1Fu : need == 2 ? 0x0Fu : 0x07u);
            size_t got = 0;
            while (got < need && i < n) {
                const auto cc = static_cast<unsigned char>(utf8[i]);
                if (got == 0 ? (cc < low || cc > high) : (cc & 0xC0) != 0x80) break;
                v = (v << 6) | (cc & 0x3Fu);
                ++i;
                ++got;
            }
            if (got == need) cp = v;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string utf8_of(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                            nullptr);
    return out;
}

std::wstring map_case(const std::wstring& text, DWORD how) {
    if (text.empty()) return text;
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, how | LCMAP_LINGUISTIC_CASING, text.data(),
                                static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return text;
    std::wstring out(static_cast<size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, how | LCMAP_LINGUISTIC_CASING, text.data(),
                  static_cast<int>(text.size()), out.data(), n, nullptr, nullptr, 0);
    return out;
}

// Word-internal punctuation and modifier marks that the casing context skips over; marks of
// the Mn, Me and Lm kinds come from the system's character types.
bool listed_case_ignorable(wchar_t c) {
    switch (c) {
        case 0x0027:
        case 0x002E:
        case 0x003A:
        case 0x005E:
        case 0x0060:
        case 0x00A8:
        case 0x00AD:
        case 0x00AF:
        case 0x00B4:
        case 0x00B7:
        case 0x00B8:
        case 0x0387:
        case 0x055F:
        case 0x05F4:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
        case 0xFE13:
        case 0xFE52:
        case 0xFE55:
        case 0xFEFF:
        case 0xFF07:
        case 0xFF0E:
        case 0xFF1A:
        case 0xFF3E:
        case 0xFF40:
        case 0xFFE3: return true;
        default:
            return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) ||
                   (c >= 0x02B0 && c <= 0x036F);
    }
}

bool case_ignorable(wchar_t c) {
    if (listed_case_ignorable(c)) return true;
    WORD type = 0;
    return GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & (C3_NONSPACING | C3_DIACRITIC)) != 0;
}

bool cased(wchar_t c) {
    WORD type = 0;
    if (GetStringTypeW(CT_CTYPE1, &c, 1, &type) && (type & (C1_UPPER | C1_LOWER)) != 0) return true;
    const std::wstring one(1, c);
    return map_case(one, LCMAP_LOWERCASE) != one || map_case(one, LCMAP_UPPERCASE) != one;
}

// The Final_Sigma condition: a cased letter before (past case-ignorable marks), none after.
bool final_sigma_at(const std::wstring& text, size_t at) {
    size_t i = at;
    bool before = false;
    while (i > 0) {
        const wchar_t c = text[--i];
        if (case_ignorable(c)) continue;
        before = cased(c);
        break;
    }
    if (!before) return false;
    for (size_t k = at + 1; k < text.size(); ++k) {
        const wchar_t c = text[k];
        if (case_ignorable(c)) continue;
        return !cased(c);
    }
    return true;
}

// Whether a valid sequence of White_Space starts at i, and its length. Anything invalid
// (overlong, cut short, a surrogate) is not space; every White_Space code point is below U+3001.
bool space_at(std::string_view text, size_t i, size_t& len) {
    len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return is_white_space(c);
    size_t need = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        need = 1, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2, cp = c & 0x0Fu, min = 0x800;
    } else {
        return false;
    }
    if (text.size() - i <= need) return false;
    for (size_t k = 1; k <= need; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (cp < min || !is_white_space(cp)) return false;
    len = need + 1;
    return true;
}

}  // namespace

bool is_white_space(uint32_t cp) {
    // The White_Space property of Unicode, whole.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string unicode_lower(std::string_view text) {
    const std::wstring source = utf16_of(text);
    std::wstring lower = map_case(source, LCMAP_LOWERCASE);
    // A mapping that changed the length cannot be lined up with the source; map unit by unit.
    if (lower.size() != source.size()) {
        lower.clear();
        for (wchar_t c : source) lower += map_case(std::wstring(1, c), LCMAP_LOWERCASE);
        if (lower.size() != source.size()) return utf8_of(lower);
    }
    std::wstring out;
    out.reserve(lower.size() + 4);
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == kCapitalIWithDot) {
            out += L'i';
            out += static_cast<wchar_t>(0x0307);
        } else if (source[i] == kCapitalSigma) {
            out += final_sigma_at(source, i) ? kFinalSigma : kSmallSigma;
        } else {
            out += lower[i];
        }
    }
    return utf8_of(out);
}

std::string_view trim_unicode_space(std::string_view text) {
    size_t begin = 0;
    size_t len = 0;
    while (begin < text.size() && space_at(text, begin, len)) begin += len;
    size_t end = text.size();
    // Walk back to the start of each sequence; a byte that starts none is kept as text.
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!space_at(text, start, len) || start + len != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace morvane
