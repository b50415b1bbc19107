// The update manifest: its keys, the version order, the target keys and the publication time;
// no platform code.
#include "update_manifest.hpp"

#include <algorithm>
#include <charconv>

#include "store.hpp"
#include "unicode.hpp"

namespace morvane {
namespace {

using nlohmann::json;

// Chosen when compiling, so it names the build's target and not the machine it runs on. It forms
// the second part of the manifest's platform keys.
std::string_view architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "i686";
#else
    return "armv7";
#endif
}

// Empty parts are kept: "a..b" gives three parts, and an empty text gives one empty part, never an
// empty list. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers: numeric ones by value and before alphanumeric ones, those by
// their bytes; a shorter list that is a prefix comes first.
int compare_identifiers(std::string_view a, std::string_view b) {
    auto pa = split(a, '.'), pb = split(b, '.');
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = numeric(pa[i]), nb = numeric(pb[i]);
        if (na && nb) {
            // Comparing lengths first avoids converting to integers, so long numbers cannot
            // overflow. Without leading zeros the longer number is the larger: 9 comes before 10.
            // With equal lengths the byte comparison below gives the numeric order.
            if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
        } else if (na != nb) {
            return na ? -1 : 1;
        }
        if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
    }
    // All shared parts are equal here, so the count decides: alpha comes before alpha.1.
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

// Accepts tags such as v1.2.3 by dropping every leading "v" before parsing.
std::optional<SemVer> version_text(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return SemVer::parse(text);
}

Result<std::string, std::string> string_key(const json& j, const char* key) {
    auto it = j.find(key);
    // A null value counts as a missing key; other types that are not strings get an error of their
    // own.
    if (it == j.end() || it->is_null())
        return Err{std::string("the `") + key + "` field was not set on the updater response"};
    if (!it->is_string()) return Err{std::string("invalid type for `") + key + "`: expected a string"};
    return it->get<std::string>();
}

// Reads exactly n digits at a fixed position. ok is only ever cleared, never set, so one flag
// serves a whole series of calls, and the returned value means nothing once it is false.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
    int v = 0;
    if (at + n > s.size()) {
        ok = false;
        return 0;
    }
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') ok = false;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so the leap day
// falls at its end and needs no special case.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before: 1970-01-01 is handled with y = 1969.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For January the month index is 10, so 1 January gives 1532 / 5 = 306 days since 1 March. The
    // unsigned addition of -3 wraps round to the intended result.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080;
    // their sum is 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Build metadata takes part in the order, so 1.0.0+1 counts as newer than 1.0.0 and read_manifest
// offers it as an update.
int compare_versions(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Handled apart from the identifier comparison, because an empty text would split into one
    // empty part. A version without build metadata comes first.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

std::vector<std::string> target_keys(std::string_view packaging_kind) {
    std::string base = std::string(os_name(kThisOs)) + "-" + std::string(architecture());
    // The order matters: read_manifest takes the first key it finds, so an entry for the packaging
    // kind wins over the general one.
    return {base + "-" + std::string(packaging_kind), base};
}

// Works through fixed positions up to the seconds. Each check tests the length before it looks at
// a separator, so a text cut short gives an error and no read past its end.
Result<int64_t, std::string> parse_rfc3339(std::string_view s) {
    auto fail = [](const char* part) {
        return Err{std::string("the '") + part + "' component could not be parsed"};
    };
    bool ok = true;
    int year = digits(s, 0, 4, ok);
    if (!ok || s.size() < 5 || s[4] != '-') return fail("year");
    int month = digits(s, 5, 2, ok);
    if (!ok || month < 1 || month > 12 || s.size() < 8 || s[7] != '-') return fail("month");
    int day = digits(s, 8, 2, ok);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month was checked above, so the index is in range. 2024 and 2000 allow 29 February, 1900
    // does not.
    int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (!ok || day < 1 || day > max_day) return fail("day");
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return fail("separator");
    int hour = digits(s, 11, 2, ok);
    if (!ok || hour > 23 || s.size() < 14 || s[13] != ':') return fail("hour");
    int minute = digits(s, 14, 2, ok);
    if (!ok || minute > 59 || s.size() < 17 || s[16] != ':') return fail("minute");
    int second = digits(s, 17, 2, ok);
    if (!ok || second > 60) return fail("second");
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        // A point needs at least one digit after it. The fraction itself is checked but dropped,
        // since the result is in whole seconds.
        if (at == start) return fail("subsecond");
    }
    // The offset is mandatory; a local time without one cannot be turned into Unix seconds.
    if (at >= s.size()) return fail("offset");
    int offset = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        ++at;
    } else if (s[at] == '+' || s[at] == '-') {
        int sign = s[at] == '-' ? -1 : 1;
        int oh = digits(s, at + 1, 2, ok);
        if (!ok || oh > 23 || s.size() < at + 6 || s[at + 3] != ':') return fail("offset hour");
        int om = digits(s, at + 4, 2, ok);
        if (!ok || om > 59) return fail("offset minute");
        offset = sign * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return fail("offset");
    }
    if (at != s.size()) return Err{std::string("unexpected trailing characters")};
    if (second == 60) second = 59;  // a leap second counts as the second before it
    int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time minus its offset is UTC. For 2024-02-29T12:00:00+02:00 that is 19782 days, 43200
    // seconds and an offset of 7200, which gives 1709200800.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

// Leaves pubkey and require_signed_version untouched: they do not come from the manifest, so the
// caller has to set them before download_and_install.
Result<std::optional<FoundUpdate>, std::string> read_manifest(std::string_view body, const SemVer& current,
                                                              std::string_view packaging_kind) {
    // With exceptions switched off, a syntax error comes back as a discarded value.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return Err{std::string("o manifesto de atualização não é JSON válido")};
    if (!j.is_object()) return Err{std::string("o manifesto de atualização não é um objeto JSON")};

    // "name" is used only when "version" is absent; a "version" that is null is an error and does
    // not fall back.
    auto version_key = j.contains("version") ? "version" : "name";
    auto version_raw = string_key(j, version_key);
    if (!version_raw) return Err{std::string("the `version` field was not set on the updater response")};
    auto version = version_text(version_raw.value());
    if (!version)
        return Err{"invalid value for `version`: " + version_raw.value() + " não é uma versão semântica"};

    FoundUpdate update;
    update.version = *version;
    update.current = current;
    if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return Err{std::string("invalid type for `notes`: expected a string")};
        std::string notes = it->get<std::string>();
        // Blank notes are treated like missing ones, so update.notes is never an empty text.
        if (!is_blank(notes)) update.notes = std::move(notes);
    }
    if (auto it = j.find("pub_date"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return Err{std::string("invalid value for `pub_date`: expected a string")};
        auto date = parse_rfc3339(it->get<std::string>());
        if (!date) return Err{"invalid value for `pub_date`: " + date.error()};
        update.date = date.value();
    }

    // A "platforms" object is binding: if it lacks this target, the result is an error, even when
    // the top level has its own url and signature. Only an absent or null one leads to the
    // top-level form.
    if (auto platforms = j.find("platforms"); platforms != j.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return Err{std::string("invalid type for `platforms`: expected an object")};
        auto keys = target_keys(packaging_kind);
        const json* entry = nullptr;
        for (const auto& key : keys)
            if (auto it = platforms->find(key); it != platforms->end()) {
                // Points into j, which must stay unchanged while entry is in use.
                entry = &*it;
                break;
            }
        if (!entry) {
            std::string list = "[";
            for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
            return Err{"None of the fallback platforms `" + list +
                       "]` were found in the response `platforms` object"};
        }
        if (!entry->is_object())
            return Err{std::string("invalid type for a platform entry: expected an object")};
        auto url = string_key(*entry, "url");
        if (!url) return Err{url.error()};
        auto signature = string_key(*entry, "signature");
        if (!signature) return Err{signature.error()};
        update.url = std::move(url.value());
        update.signature = std::move(signature.value());
    } else {
        auto url = string_key(j, "url");
        if (!url) return Err{url.error()};
        auto signature = string_key(j, "signature");
        if (!signature) return Err{signature.error()};
        update.url = std::move(url.value());
        update.signature = std::move(signature.value());
    }
    // Compared last, so a faulty manifest is reported as an error even when its version is not
    // newer. An equal version gives no update.
    if (compare_versions(update.version, current) <= 0) return std::optional<FoundUpdate>{};
    return std::optional<FoundUpdate>(std::move(update));
}

UpdateInfo update_info(const FoundUpdate& update) {
    return UpdateInfo{update.version.text(), update.current.text(), update.notes, update.date};
}

std::string write_compact(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    // The ordered JSON type writes the keys in the order they are assigned here.
    j["version"] = info.version;
    j["current"] = info.current;
    // Missing values are written as null, so the keys are present in every output.
    j["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
    j["date"] = info.date ? nlohmann::ordered_json(*info.date) : nlohmann::ordered_json(nullptr);
    // Writes a single line. Invalid UTF-8 is replaced with U+FFFD; the library's default handler
    // would throw instead.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morvane
