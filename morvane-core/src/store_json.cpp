// The records' single JSON mapping: the pretty file form, the compact IPC form and the strict reader.
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "store.hpp"
#include "unicode.hpp"

namespace morvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- strict parsing ----

constexpr size_t kMaxDepth = 128;

// Builds the value like nlohmann's own DOM parser, but refuses a key given twice in one object
// and nesting deeper than kMaxDepth (the library's parser silently keeps the last duplicate).
class StrictBuilder {
public:
    // `exact`: for the n-th string of the text (keys and values alike, in text order), the
    // value to keep in place of what the parser decoded.
    StrictBuilder(json& root, const std::map<size_t, std::string>* exact) : m_root(root), m_exact(exact) {}

    // The parser calls these handlers as it meets each token. Returning true lets it go on;
    // returning false stops it and makes sax_parse return false.
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    // The parser gives a signed integer only for text with a minus sign; "-0" is kept as the
    // float it spells, so no minus sign ever reads as an unsigned value.
    bool number_integer(json::number_integer_t v) { return put(v == 0 ? json(-0.0) : json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    // Values and keys both pass through take_exact, in text order. Leaving out either call would
    // shift the count and put an exact value on the wrong string.
    bool string(json::string_t& v) {
        take_exact(v);
        return put(json(std::move(v)));
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(size_t) { return open(json::object()); }
    bool start_array(size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        take_exact(k);
        if (m_stack.back()->contains(k)) return fail("duplicate field `" + k + "`");
        m_key = std::move(k);
        return true;
    }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        // A message already recorded is kept, so the first complaint is the one reported.
        if (m_error.empty()) {
            // Drop the library's "[json.exception.parse_error.101] " prefix.
            std::string what = e.what();
            auto pos = what.find("] ");
            m_error = pos == std::string::npos ? what : what.substr(pos + 2);
        }
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    // Strings are numbered from 0, as in patch_lone_surrogates; the two counts must advance alike.
    // The count matters only with a map, so without one it is not kept.
    void take_exact(json::string_t& v) {
        if (!m_exact) return;
        if (auto it = m_exact->find(m_strings); it != m_exact->end()) v = it->second;
        ++m_strings;
    }

    bool fail(std::string message) {
        m_error = std::move(message);
        return false;
    }

    // Puts a value where the text has it: as the root, at the end of the open array, or under
    // m_key in the open object. The returned pointer is what open() pushes on the stack. It stays
    // valid while that container is open, because the parent array takes its next element, which
    // may move its storage, only after the child is closed.
    json* place(json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json& top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        json& slot = top[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    bool open(json container) {
        // The stack holds the containers still open, so 128 nested ones are accepted and the 129th
        // is refused. The check comes before place(), so the refused container is not added to the
        // tree.
        if (m_stack.size() >= kMaxDepth) return fail("recursion limit exceeded");
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    // Both the root and the map belong to the caller and must outlive the builder.
    json& m_root;
    const std::map<size_t, std::string>* m_exact;
    size_t m_strings = 0;
    // The open containers, outermost first. The pointers lead into m_root's own tree, so the tree
    // must not be moved while parsing runs.
    std::vector<json*> m_stack;
    std::string m_key;
    std::string m_error;
};

// ---- lone surrogates ----

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escape_unit(std::string_view text, size_t at) {
    // The length is tested first, so a position past the end is a valid argument and gives -1; the
    // look-ahead for a second escape relies on this.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const int h = hex_value(text[i]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// The -1 of a failed escape_unit lies outside both this range and the low one, so its result can
// be tested without a check of its own.
bool is_high(long unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(long unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text with every unpaired surrogate escape written as "\uFFFD", so the parser takes it,
// and the exact value of each string that held one, by its position among the text's strings.
struct PatchedText {
    std::string text;
    std::map<size_t, std::string> exact;
};

// Walks the text once, copying it to out.text and decoding each string into value as it goes.
// Returns nullopt if no lone surrogate turned up, and the caller then parses the original text. It
// does not validate: malformed input is copied through for the parser to refuse.
std::optional<PatchedText> patch_lone_surrogates(std::string_view text) {
    PatchedText out;
    out.text.reserve(text.size());
    size_t strings = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Outside a string there is nothing to decode; a quote here can only open one, since
        // escaped quotes are consumed inside the loop below.
        if (text[i] != '"') {
            out.text += text[i++];
            continue;
        }
        // One string: decode it alongside, in case it holds a lone surrogate.
        out.text += text[i++];
        std::string value;
        bool lone = false;
        while (i < text.size() && text[i] != '"') {
            // A backslash that ends the text has no escape letter to read, so it is copied like a
            // plain character.
            if (text[i] != '\\' || i + 1 >= text.size()) {
                value += text[i];
                out.text += text[i++];
                continue;
            }
            const char e = text[i + 1];
            const long unit = escape_unit(text, i);
            if (e == 'u' && unit >= 0) {
                const long next = escape_unit(text, i + 6);
                if (is_high(unit) && is_low(next)) {
                    append_utf8(value,
                                static_cast<uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
                    out.text.append(text.substr(i, 12));
                    i += 12;
                } else if (is_high(unit) || is_low(unit)) {
                    lone = true;
                    append_utf8(value, static_cast<uint32_t>(unit));
                    out.text += "\\uFFFD";
                    i += 6;
                } else {
                    append_utf8(value, static_cast<uint32_t>(unit));
                    out.text.append(text.substr(i, 6));
                    i += 6;
                }
                continue;
            }
            // Other escapes; a malformed one is left for the parser to refuse.
            switch (e) {
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                // A quote, a backslash or a slash stands for itself after the backslash.
                default: value += e; break;
            }
            // Both characters are consumed together, so an escaped quote does not end the string
            // and the second half of an escaped backslash does not start a new escape.
            out.text.append(text.substr(i, 2));
            i += 2;
        }
        // Copies the closing quote. Text that stops inside a string has none, and the parser
        // refuses it.
        if (i < text.size()) out.text += text[i++];
        // Only strings with a lone surrogate are stored; the parser's own decoding is right for
        // the others. The counter below still advances for every string, to stay in step with the
        // builder.
        if (lone) out.exact.emplace(strings, std::move(value));
        ++strings;
    }
    if (out.exact.empty()) return std::nullopt;
    return out;
}

// Whether the text may hold a surrogate escape at all ("\uD800" to "\uDFFF").
bool has_surrogate_escape(std::string_view text) {
    // An escaped backslash before "uD800" matches here too, though it is no surrogate escape. That
    // costs just one pass of patch_lone_surrogates, which then finds nothing and returns nullopt.
    for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
        const long unit = escape_unit(text, at);
        if (is_high(unit) || is_low(unit)) return true;
    }
    return false;
}

// ---- record reading ----

// Internal only: thrown by the field readers, caught at the public entry points.
struct ReadFailure {
    std::string message;
};

[[noreturn]] void refuse(std::string message) {
    throw ReadFailure{std::move(message)};
}

std::string describe(const json& v) {
    return describe_json_value(v);
}

[[noreturn]] void wrong_type(const json& v, std::string_view expected) {
    refuse("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool read_bool(const json& v) {
    if (!v.is_boolean()) wrong_type(v, "a boolean");
    return v.get<bool>();
}

template <class U>
U read_unsigned(const json& v, std::string_view type_name) {
    // Code may build a non-negative integer as signed; the value is what counts.
    const bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (v.is_number_integer() && !negative) {
        const uint64_t n = v.get<uint64_t>();
        // The value is compared as 64 bits before the cast, which would otherwise wrap 70000 to
        // 4464 for u16.
        if (n > std::numeric_limits<U>::max())
            refuse("invalid value: " + describe(v) + ", expected " + std::string(type_name));
        return static_cast<U>(n);
    }
    if (negative) refuse("invalid value: " + describe(v) + ", expected " + std::string(type_name));
    wrong_type(v, type_name);
}

uint16_t read_u16(const json& v) {
    return read_unsigned<uint16_t>(v, "u16");
}
uint32_t read_u32(const json& v) {
    return read_unsigned<uint32_t>(v, "u32");
}
uint64_t read_u64(const json& v) {
    return read_unsigned<uint64_t>(v, "u64");
}

// Outside text can carry a lone surrogate in a string (see parse_json_strict); no record keeps one.
const std::string& unicode_text(const json& v, std::string_view expected) {
    // The type is checked before get_ref, which throws the library's own exception on a mismatch;
    // callers here catch only ReadFailure. The returned reference points into v and lives no
    // longer than it.
    if (!v.is_string()) wrong_type(v, expected);
    const auto& text = v.get_ref<const std::string&>();
    if (!is_valid_utf8(text))
        refuse("invalid value: string that is not valid Unicode, expected " + std::string(expected));
    return text;
}

std::string read_string(const json& v) {
    return unicode_text(v, "a string");
}

std::filesystem::path path_from_utf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::filesystem::path read_path(const json& v) {
    return path_from_utf8(unicode_text(v, "path string"));
}

// An explicit null gives an empty optional. This differs from an absent field, whose reader does
// not run and which keeps the record's default.
template <class F>
auto read_optional(const json& v, F read) -> std::optional<decltype(read(v))> {
    if (v.is_null()) return std::nullopt;
    return read(v);
}

// Elements keep their order. The first one refused throws, so a list is read whole or not at all.
template <class F>
auto read_list(const json& v, F read) -> std::vector<decltype(read(v))> {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<decltype(read(v))> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read(e));
    return out;
}

// The match is exact, case included: "Windows" is refused.
Os os_from_name(const std::string& name) {
    if (name == "windows") return Os::Windows;
    if (name == "macos") return Os::Macos;
    if (name == "linux") return Os::Linux;
    refuse("unknown variant `" + name + "`, expected one of `windows`, `macos`, `linux`");
}

Os read_os(const json& v) {
    // An OS is written as a plain string, but both forms are read. Null is neither, so it is
    // refused rather than taken as unset.
    if (v.is_string()) return os_from_name(v.get<std::string>());
    // The externally tagged form of a unit variant: {"linux": null}.
    if (v.is_object()) {
        if (v.size() != 1) refuse("invalid type: map, expected map with a single key");
        const auto it = v.begin();
        const Os os = os_from_name(it.key());
        if (!it.value().is_null()) wrong_type(it.value(), "unit variant");
        return os;
    }
    wrong_type(v, "variant identifier");
}

using Need = FieldNeed;

// Ends a record's reading: the reader's complaint is thrown like the field readers' own.
void finish(const RecordReader& r) {
    if (auto done = r.finish(); !done) refuse(std::move(done.error().message));
}

// Reading starts from the defaults, so an optional field that is absent keeps its default value.
UpdatePrefs read_update_prefs(const json& v) {
    UpdatePrefs p = default_update_prefs();
    // A record may come as an object or as an array of its fields in order. The 3 is the greatest
    // array length and the 0 the least. A new field needs the first number raised, and it belongs
    // at the end: the order of the field calls is the order of the array's elements.
    RecordReader r(v, "UpdatePrefs", 3, 0);
    r.field("autoCheck", Need::Optional, [&](const json& x) { p.autoCheck = read_bool(x); });
    r.field("channel", Need::Optional, [&](const json& x) { p.channel = read_string(x); });
    r.field("skipped", Need::Optional, [&](const json& x) { p.skipped = read_optional(x, read_string); });
    finish(r);
    return p;
}

Settings read_settings(const json& v) {
    Settings s = default_settings();
    RecordReader r(v, "Settings", 9, 0);
    r.field("browserPath", Need::Optional,
            [&](const json& x) { s.browserPath = read_optional(x, read_path); });
    r.field("openBrowser", Need::Optional, [&](const json& x) { s.openBrowser = read_bool(x); });
    r.field("killOthers", Need::Optional, [&](const json& x) { s.killOthers = read_bool(x); });
    r.field("killTimeoutMs", Need::Optional, [&](const json& x) { s.killTimeoutMs = read_u64(x); });
    r.field("startTimeoutMs", Need::Optional, [&](const json& x) { s.startTimeoutMs = read_u64(x); });
    r.field("agentProcessNames", Need::Optional,
            [&](const json& x) { s.agentProcessNames = read_list(x, read_string); });
    r.field("updates", Need::Optional, [&](const json& x) { s.updates = read_update_prefs(x); });
    r.field("keepLibrary", Need::Optional, [&](const json& x) { s.keepLibrary = read_bool(x); });
    r.field("downloadMissing", Need::Optional, [&](const json& x) { s.downloadMissing = read_bool(x); });
    finish(r);
    return s;
}

Version read_version(const json& v) {
    Version out;
    // The least array length of 3 matches the three required fields, which therefore have to come
    // first.
    RecordReader r(v, "Version", 8, 3);
    r.field("id", Need::Required, [&](const json& x) { out.id = read_string(x); });
    r.field("label", Need::Required, [&](const json& x) { out.label = read_string(x); });
    r.field("executable", Need::Required, [&](const json& x) { out.executable = read_path(x); });
    r.field("os", Need::Optional, [&](const json& x) { out.os = read_os(x); });
    r.field("port", Need::Optional, [&](const json& x) { out.port = read_optional(x, read_u16); });
    r.field("createdAt", Need::Optional, [&](const json& x) { out.createdAt = read_u64(x); });
    r.field("managed", Need::Optional, [&](const json& x) { out.managed = read_bool(x); });
    r.field("detected", Need::Optional, [&](const json& x) { out.detected = read_optional(x, read_string); });
    finish(r);
    return out;
}

Environment read_environment(const json& v) {
    Environment out;
    // As in Version, the three required fields lead and set the least array length.
    RecordReader r(v, "Environment", 8, 3);
    r.field("id", Need::Required, [&](const json& x) { out.id = read_string(x); });
    r.field("name", Need::Required, [&](const json& x) { out.name = read_string(x); });
    r.field("url", Need::Required, [&](const json& x) { out.url = read_string(x); });
    r.field("versionId", Need::Optional,
            [&](const json& x) { out.versionId = read_optional(x, read_string); });
    r.field("favorite", Need::Optional, [&](const json& x) { out.favorite = read_bool(x); });
    r.field("lastUsedAt", Need::Optional,
            [&](const json& x) { out.lastUsedAt = read_optional(x, read_u64); });
    r.field("notes", Need::Optional, [&](const json& x) { out.notes = read_string(x); });
    r.field("createdAt", Need::Optional, [&](const json& x) { out.createdAt = read_u64(x); });
    finish(r);
    return out;
}

Config read_config(const json& v) {
    Config c;
    RecordReader r(v, "Config", 4, 0);
    r.field("schema", Need::Optional, [&](const json& x) { c.schema = read_u32(x); });
    // Nested readers throw through this one, so a single bad field deep inside refuses the whole
    // config.
    r.field("settings", Need::Optional, [&](const json& x) { c.settings = read_settings(x); });
    r.field("versions", Need::Optional, [&](const json& x) { c.versions = read_list(x, read_version); });
    r.field("environments", Need::Optional,
            [&](const json& x) { c.environments = read_list(x, read_environment); });
    finish(r);
    return c;
}

// ---- writing ----

std::string path_to_utf8(const std::filesystem::path& p) {
    // u8string gives UTF-8 on every platform, the reverse of path_from_utf8.
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A path that is not valid UTF-8 cannot be JSON text; its bad bytes are written as U+FFFD.
std::string dump(const ordered_json& j, int indent) {
    // The replace handler matters because the default one throws on invalid UTF-8. An indent of -1
    // gives a single line, and the false leaves non-ASCII characters unescaped.
    return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: {
            // A refused text may be huge: quote its first characters only, never cutting one.
            constexpr size_t kQuoted = 100;
            const auto& text = v.get_ref<const std::string&>();
            size_t end = 0;
            // Each round takes one lead byte and then the continuation bytes, those of the form
            // 10xxxxxx, that follow it. A hundred "é" thus count as 100 characters, though they
            // take 200 bytes.
            for (size_t chars = 0; end < text.size() && chars < kQuoted; ++chars) {
                ++end;
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            }
            // Dumping the text as JSON adds the quotes and escapes control characters. The replace
            // handler is needed because a refused string may itself hold invalid UTF-8.
            const std::string quoted =
                json(text.substr(0, end)).dump(-1, ' ', false, json::error_handler_t::replace);
            return "string " + quoted + (end < text.size() ? "…" : "");
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<json, JsonError> parse_json_strict(std::string_view text, LoneSurrogates lone) {
    // The JSON library reads a NUL byte as the end of the input and would accept whatever follows;
    // JSON text never holds a raw NUL, so it is refused wherever it is.
    if (text.find('\0') != std::string_view::npos) return Err{JsonError{"NUL byte in JSON text"}};
    std::optional<PatchedText> patched;
    // Without Keep, a lone surrogate goes to the parser as it is, and the parser refuses it.
    if (lone == LoneSurrogates::Keep && has_surrogate_escape(text)) {
        patched = patch_lone_surrogates(text);
        // From here text is a view into patched, which is why patched is declared outside this
        // block and must live until parsing ends.
        if (patched) text = patched->text;
    }
    json root;
    StrictBuilder builder(root, patched ? &patched->exact : nullptr);
    // The true refuses anything but whitespace after the value; the false refuses comments.
    const bool ok = json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    if (!ok) return Err{JsonError{builder.error().empty() ? "invalid JSON" : builder.error()}};
    return root;
}

RecordReader::RecordReader(const json& value, std::string_view record, size_t fields, size_t array_minimum,
                           RecordOrigin origin)
    : m_value(value), m_record(record), m_fields(fields), m_array_minimum(array_minimum), m_origin(origin) {
    // A wrong shape is recorded here rather than reported: next() then yields no fields, and
    // finish() returns the complaint. A short array passes for now, since its least length is
    // checked in finish().
    if (value.is_array()) {
        if (value.size() > fields)
            m_complaint =
                "invalid length " + std::to_string(value.size()) + ", expected " +
                (origin == RecordOrigin::Argument ? std::string("fewer elements in array") : expecting());
    } else if (!value.is_object()) {
        m_complaint =
            "invalid type: " + describe_json_value(value) + ", expected struct " + std::string(record);
    }
}

std::string RecordReader::expecting() const {
    return "struct " + std::string(m_record) + " with " + std::to_string(m_fields) + " elements";
}

const json* RecordReader::next(std::string_view key, FieldNeed need) {
    // The index advances on every call, whatever the value's form, so the n-th call always stands
    // for the n-th array element.
    const size_t index = m_index++;
    // After a complaint no further field is handed out, so the first one is what gets reported.
    if (m_complaint) return nullptr;
    // An array that ends early gives no element and no complaint here, even for a required field;
    // finish() judges its length.
    if (m_value.is_array()) return index < m_value.size() ? &m_value[index] : nullptr;
    const auto it = m_value.find(key);
    if (it != m_value.end()) return &*it;
    // Only the first missing field is remembered. For a stored record it becomes the complaint at
    // once and ends the reading; for another origin the later fields are still handed out, and
    // finish() reports the gap.
    if (need == FieldNeed::Required && !m_missing) {
        m_missing = "missing field `" + std::string(key) + "`";
        if (m_origin == RecordOrigin::Stored) m_complaint = m_missing;
    }
    return nullptr;
}

// Must be called after the last field, since a missing field or a wrong shape is reported only
// here. Keys that no field asked for are not reported.
Status<JsonError> RecordReader::finish() const {
    if (m_complaint) return Err{JsonError{*m_complaint}};
    if (m_missing) return Err{JsonError{*m_missing}};
    // A Version given as an array of 2 is refused with "invalid length 2, expected struct Version
    // with 8 elements".
    if (m_value.is_array() && m_value.size() < m_array_minimum)
        return Err{
            JsonError{"invalid length " + std::to_string(m_value.size()) + ", expected " + expecting()}};
    return ok_unit;
}

namespace {

// A field reader's complaint as a value, for callers outside the core.
template <class F>
std::optional<std::string> complaint_of(F read) {
    // Turns the thrown complaint into a returned one; nullopt means success. Other exceptions pass
    // through.
    try {
        read();
        return std::nullopt;
    } catch (const ReadFailure& f) {
        return f.message;
    }
}

}  // namespace

std::optional<std::string> read_text_value(const json& value, std::string& out) {
    // The assignment runs after the reader has returned, so out keeps its old value when the input
    // is refused.
    return complaint_of([&] { out = read_string(value); });
}

std::optional<std::string> read_bool_value(const json& value, bool& out) {
    return complaint_of([&] { out = read_bool(value); });
}

std::optional<std::string> read_u16_value(const json& value, uint16_t& out) {
    return complaint_of([&] { out = read_u16(value); });
}

Result<Config, JsonError> read_config_text(std::string_view text) {
    // The JSON library skips a byte-order mark silently; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return Err{JsonError{"expected value at line 1 column 1"}};
    // Syntax errors come back as a value, while the record readers throw; both leave this function
    // as a JsonError.
    auto parsed = parse_json_strict(text);
    if (!parsed) return Err{std::move(parsed.error())};
    try {
        return read_config(*parsed);
    } catch (const ReadFailure& f) {
        return Err{JsonError{f.message}};
    }
}

Result<Settings, JsonError> read_settings_value(const json& value) {
    try {
        return read_settings(value);
    } catch (const ReadFailure& f) {
        return Err{JsonError{f.message}};
    }
}

void to_json(ordered_json& j, Os os) {
    j = std::string(os_name(os));
}

void to_json(ordered_json& j, const UpdatePrefs& p) {
    // ordered_json keeps keys in the order they are added, so the order of these assignments is
    // the order in the written text.
    j = ordered_json::object();
    j["autoCheck"] = p.autoCheck;
    j["channel"] = p.channel;
    // An unset value leaves the key out altogether, unlike browserPath in Settings, which is
    // written as null.
    if (p.skipped) j["skipped"] = *p.skipped;
}

void to_json(ordered_json& j, const Settings& s) {
    j = ordered_json::object();
    j["browserPath"] = s.browserPath ? ordered_json(path_to_utf8(*s.browserPath)) : ordered_json(nullptr);
    j["openBrowser"] = s.openBrowser;
    j["killOthers"] = s.killOthers;
    j["killTimeoutMs"] = s.killTimeoutMs;
    j["startTimeoutMs"] = s.startTimeoutMs;
    // Starting from array() makes an empty list come out as []; without it the key would be
    // missing when the loop adds nothing.
    j["agentProcessNames"] = ordered_json::array();
    for (const auto& n : s.agentProcessNames) j["agentProcessNames"].push_back(n);
    j["updates"] = to_ordered_json(s.updates);
    j["keepLibrary"] = s.keepLibrary;
    j["downloadMissing"] = s.downloadMissing;
}

void to_json(ordered_json& j, const Version& v) {
    j = ordered_json::object();
    j["id"] = v.id;
    j["label"] = v.label;
    j["executable"] = path_to_utf8(v.executable);
    j["os"] = std::string(os_name(v.os));
    // An absent port is written as no key; the reader takes a missing key and a null alike as no
    // port.
    if (v.port) j["port"] = *v.port;
    j["createdAt"] = v.createdAt;
    j["managed"] = v.managed;
    if (v.detected) j["detected"] = *v.detected;
}

void to_json(ordered_json& j, const Environment& e) {
    j = ordered_json::object();
    j["id"] = e.id;
    j["name"] = e.name;
    j["url"] = e.url;
    if (e.versionId) j["versionId"] = *e.versionId;
    j["favorite"] = e.favorite;
    if (e.lastUsedAt) j["lastUsedAt"] = *e.lastUsedAt;
    j["notes"] = e.notes;
    j["createdAt"] = e.createdAt;
}

void to_json(ordered_json& j, const Config& c) {
    j = ordered_json::object();
    // The number is written as the config holds it; save_config sets it to 1 beforehand.
    j["schema"] = c.schema;
    j["settings"] = to_ordered_json(c.settings);
    // As with the process names, an empty list must be written as [] and not be left out.
    j["versions"] = ordered_json::array();
    for (const auto& v : c.versions) j["versions"].push_back(to_ordered_json(v));
    j["environments"] = ordered_json::array();
    for (const auto& e : c.environments) j["environments"].push_back(to_ordered_json(e));
}

// These overloads return the value that to_json fills in, so nested records and the writers below
// share one mapping.
ordered_json to_ordered_json(const Config& config) {
    ordered_json j;
    to_json(j, config);
    return j;
}
ordered_json to_ordered_json(const Settings& settings) {
    ordered_json j;
    to_json(j, settings);
    return j;
}
ordered_json to_ordered_json(const UpdatePrefs& prefs) {
    ordered_json j;
    to_json(j, prefs);
    return j;
}
ordered_json to_ordered_json(const Version& version) {
    ordered_json j;
    to_json(j, version);
    return j;
}
ordered_json to_ordered_json(const Environment& environment) {
    ordered_json j;
    to_json(j, environment);
    return j;
}

std::string write_config_pretty(const Config& config) {
    // Two spaces per level, for the config file; the compact writers below pass -1 and get no line
    // breaks.
    return dump(to_ordered_json(config), 2);
}

std::string write_compact(const Config& config) {
    return dump(to_ordered_json(config), -1);
}
std::string write_compact(const Settings& settings) {
    return dump(to_ordered_json(settings), -1);
}
std::string write_compact(const UpdatePrefs& prefs) {
    return dump(to_ordered_json(prefs), -1);
}
std::string write_compact(const Version& version) {
    return dump(to_ordered_json(version), -1);
}
std::string write_compact(const Environment& environment) {
    return dump(to_ordered_json(environment), -1);
}

}  // namespace morvane
