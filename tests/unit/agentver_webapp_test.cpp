// Parsers of the WebApp's answers: settings.json, the page, the version header, the installers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agentver.hpp"

namespace morvane {
namespace {

using V = AgentVersion;

// These are the three UTF-8 bytes of U+FEFF. The table below uses them in front of a value, where
// two in a row are still skipped, and after a value or alone, where the answer is refused.
const std::string kBom = "\xEF\xBB\xBF";

// The name is also handed to gtest as the test's suffix, so it must be unique in its table and
// hold just letters, digits and underscores. An expected nullopt means the whole answer is
// refused. A manifest with an empty list means the version was good but no entry was usable.
struct ManifestCase {
    const char* name;
    std::string body;
    std::optional<AgentManifest> expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type.
// Without it a failing case would be shown as a dump of the struct's bytes instead of its name.
void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseManifest : public testing::TestWithParam<ManifestCase> {};

// settings.json gives a manifest only with a text agent.version holding a version; entries need a
// text name, keep a lower-cased hash, come in key order, and unsafe names are dropped.
TEST_P(ParseManifest, ReadsTheAgentObject) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_manifest(c.body), c.expected) << c.body;
}

// The keys are out of alphabetical order, one hash is in capitals and one entry has no hash, so a
// single body exercises sorting, lower-casing and the missing hash together.
const std::string kFull = R"({"agent": {"version": "1.1.0", "files": {
    "windows_x86": {"name": "web-agent-1.1.0-x86.msi", "hash": "ABCDEF0123"},
    "windows_x64": {"name": "web-agent-1.1.0-x64.msi", "hash": "abcdef9999"},
    "linux_x64_deb": {"name": "web-agent_1.1.0_amd64.deb"}}}})";

// This is what kFull must turn into: linux_x64_deb moves from last to first, ABCDEF0123 becomes
// abcdef0123, and the absent hash is an empty text. Three cases share it, so a change to kFull has
// to be made here too.
const AgentManifest kFullManifest{{{"linux_x64_deb", "web-agent_1.1.0_amd64.deb", ""},
                                   {"windows_x64", "web-agent-1.1.0-x64.msi", "abcdef9999"},
                                   {"windows_x86", "web-agent-1.1.0-x86.msi", "abcdef0123"}},
                                  V{1, 1, 0}};

// A bad version costs the whole manifest: the number 110 gives nullopt even with a valid file
// entry beside it. A bad files value or entry costs just itself, and a hash that is not text
// leaves its entry in place with an empty hash. The 100000 nested arrays must come back as a
// refusal, not exhaust the stack. The "\0garbage" text is built with its length of 8, because a
// plain C string would end at the first byte and add nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseManifest,
    testing::Values(
        ManifestCase{"full_sorted_by_key", kFull, kFullManifest},
        ManifestCase{"two_boms", kBom + kBom + kFull, kFullManifest},
        ManifestCase{"whitespace_around", "\n  " + kFull + "  \r\n", kFullManifest},
        ManifestCase{"version_only", R"({"agent":{"version":"1.1.0"}})", AgentManifest{{}, V{1, 1, 0}}},
        ManifestCase{"version_with_words", R"({"agent":{"version":"versão 1.0.24"}})",
                     AgentManifest{{}, V{1, 0, 24}}},
        ManifestCase{"files_not_object", R"({"agent":{"version":"1.0.24","files":[1,2]}})",
                     AgentManifest{{}, V{1, 0, 24}}},
        ManifestCase{"version_number",
                     R"({"agent":{"version":110,"files":{"windows_x64":{"name":"a.msi"}}}})", std::nullopt},
        ManifestCase{"version_without_digits", R"({"agent":{"version":"nova"}})", std::nullopt},
        ManifestCase{"files_without_version", R"({"agent":{"files":{"windows_x64":{"name":"a.msi"}}}})",
                     std::nullopt},
        ManifestCase{"agent_not_object", R"({"agent":"1.0.24"})", std::nullopt},
        ManifestCase{"top_level_array", R"([{"agent":{"version":"1.0.24"}}])", std::nullopt},
        ManifestCase{"no_agent", R"({"version":"1.0.24"})", std::nullopt},
        ManifestCase{"not_json", "<html>settings</html>", std::nullopt},
        ManifestCase{"two_values", R"({"agent":{"version":"1.0.24"}} {})", std::nullopt},
        ManifestCase{"empty", "", std::nullopt},
        ManifestCase{"deep_nesting", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
        ManifestCase{"bom_after_value", R"({"agent":{"version":"1.0.24"}})" + kBom, std::nullopt},
        ManifestCase{"bom_only", kBom, std::nullopt},
        ManifestCase{"text_after_nul_byte", R"({"agent":{"version":"1.0.24"}})" + std::string("\0garbage", 8),
                     std::nullopt},
        ManifestCase{"entry_name_number",
                     R"({"agent":{"version":"1.0.24","files":{"windows_x64":{"name":5}}}})",
                     AgentManifest{{}, V{1, 0, 24}}},
        ManifestCase{"entry_not_object", R"({"agent":{"version":"1.0.24","files":{"windows_x64":"a.msi"}}})",
                     AgentManifest{{}, V{1, 0, 24}}},
        ManifestCase{"hash_not_text",
                     R"({"agent":{"version":"1.0.24","files":{"k":{"name":"a.msi","hash":12}}}})",
                     AgentManifest{{{"k", "a.msi", ""}}, V{1, 0, 24}}},
        ManifestCase{"unsafe_names_dropped",
                     R"({"agent":{"version":"1.0.24","files":{
                        "a":{"name":"../evil.msi"},
                        "b":{"name":"sub/evil.msi"},
                        "c":{"name":"sub\\evil.msi"},
                        "d":{"name":"C:evil.msi"},
                        "e":{"name":"evil\u0000.msi"},
                        "f":{"name":"ok.msi"}}}})",
                     AgentManifest{{{"f", "ok.msi", ""}}, V{1, 0, 24}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Installer names must be plain file names; only an empty name is let through as it is.
TEST(SafeInstallerName, RefusesPathsAndOddBytes) {
    // Single dots may stand anywhere, even first, and spaces and parentheses are accepted. The
    // empty name passes here, so a caller that needs a real file name has to check for emptiness
    // itself.
    for (const char* ok : {"web-agent-1.0.24.msi", "web agent (x64).exe", "", ".hidden", "a.b.c"}) {
        EXPECT_TRUE(safe_installer_name({"k", ok, ""})) << ok;
    }
    // Two dots in a row are refused wherever they stand, so "a..msi" fails although it names no
    // parent directory. The colon covers both a drive prefix and a stream suffix, and the last two
    // names hold control bytes, a line feed and 0x7F.
    for (const char* bad : {"../a.msi", "..", "a..msi", "/etc/passwd", "dir/a.msi", "dir\\a.msi", "C:a.msi",
                            "a.msi:stream", "a\nb.msi", "a\x7f.msi"}) {
        EXPECT_FALSE(safe_installer_name({"k", bad, ""})) << bad;
    }
    // The length of 3 keeps the NUL inside the name. Built from the bare literal, the string would
    // be just "a" and the check would test nothing.
    EXPECT_FALSE(safe_installer_name({"k", std::string("a\0b", 3), ""}));
}

// The two versions are expected independently of each other: a page may give both, one or neither,
// and nullopt stands for a version that was not found.
struct PageCase {
    const char* name;
    std::string page;
    std::optional<V> webagent;
    std::optional<V> webapp;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class SniffPage : public testing::TestWithParam<PageCase> {};

// The page names the WebAgent and WebApp versions right after their marker words, in any case, on
// the same line, outside markup and within the window; implausible versions are passed over.
TEST_P(SniffPage, FindsMarkedVersions) {
    const auto& c = GetParam();
    const WebAppFindings f = sniff_page(c.page);
    // A page fills in versions alone; the manifest comes from settings.json, so it has to stay
    // absent here whatever the page holds.
    EXPECT_FALSE(f.manifest.has_value());
    EXPECT_EQ(f.webagent_version, c.webagent) << c.page;
    EXPECT_EQ(f.webapp_version, c.webapp) << c.page;
}

// The window is 48 characters after the marker: 42 spaces and the six of 1.0.24 just fit, while 43
// spaces leave room for "1.0.2" and the last digit is lost. Only the first version in a window is
// judged, so "webagent 2.0.1 1.0.3" gives nothing, but a refused one sends the scan on to the next
// occurrence or marker. Markers are tried in order of preference, not of position, which is why
// WEB-AGENT 1.0.2 beats the earlier "web agent 1.0.1". In the bold cases the '>' of the tag ends
// the window before the number.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffPage,
    testing::Values(
        PageCase{"agent_after_marker", "WebAgent versão 1.0.24\n", V{1, 0, 24}, std::nullopt},
        PageCase{"implausible_then_next_occurrence", "web-agent 2.0.1 ... web-agent 1.0.5", V{1, 0, 5},
                 std::nullopt},
        PageCase{"implausible_then_later_marker", "web-agent 2.0.1 and Web Agent 1.0.7", V{1, 0, 7},
                 std::nullopt},
        PageCase{"first_marker_beats_earlier_text", "web agent 1.0.1, WEB-AGENT 1.0.2", V{1, 0, 2},
                 std::nullopt},
        PageCase{"only_first_version_of_window", "webagent 2.0.1 1.0.3", std::nullopt, std::nullopt},
        PageCase{"webapp_then_bold", "WebApp<b>10.2.5</b>", std::nullopt, std::nullopt},
        PageCase{"webapp_space_then_bold", "WebApp <b>10.2.5</b>", std::nullopt, std::nullopt},
        PageCase{"webapp_plain", "TOTVS WebApp 10.2.5 - WebAgent 1.1.0", V{1, 1, 0}, V{10, 2, 5}},
        PageCase{"webapp_implausible", "webapp 5.0.0", std::nullopt, std::nullopt},
        PageCase{"line_feed_cuts_window", "webagent\n1.0.24", std::nullopt, std::nullopt},
        PageCase{"greater_than_cuts_window", "webagent> 1.0.24", std::nullopt, std::nullopt},
        PageCase{"beyond_window", "webagent" + std::string(49, ' ') + "1.0.24", std::nullopt, std::nullopt},
        PageCase{"inside_window", "webagent" + std::string(42, ' ') + "1.0.24", V{1, 0, 24}, std::nullopt},
        PageCase{"window_cuts_version", "webagent" + std::string(43, ' ') + "1.0.24", V{1, 0, 2},
                 std::nullopt},
        PageCase{"accented_capitals_lowered", "ÀÉ WEBAGENT VERSÃO 1.0.9", V{1, 0, 9}, std::nullopt},
        PageCase{"marker_at_end", "webagent", std::nullopt, std::nullopt},
        PageCase{"no_markers", "<html>1.0.24 10.2.5</html>", std::nullopt, std::nullopt},
        PageCase{"empty", "", std::nullopt, std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A version is read only as far as the window reaches, and an empty window reads nothing.
TEST(ScanMarkedVersion, WindowBounds) {
    // After the marker "m" come the five characters "xx1.2". A window of 4 sees "xx1.", where a
    // lone number is no version; a window of 5 sees 1.2, read as 1.2.0 with the missing part taken
    // as zero. The predicate accepts everything, so the window alone decides the result.
    const std::string_view markers[] = {"m"};
    const auto any = [](const AgentVersion&) { return true; };
    EXPECT_EQ(scan_marked_version("mxx1.2", markers, 4, any), std::nullopt);
    EXPECT_EQ(scan_marked_version("mxx1.2", markers, 5, any), (V{1, 2, 0}));
    EXPECT_EQ(scan_marked_version("mxx1.2", markers, 0, any), std::nullopt);
}

// A page lower-cased with full Unicode rules keeps working when its letters change length.
TEST(SniffPageUnicode, LengthChangingLowerCase) {
    // U+0130 lower-cases to two code points (three bytes), moving everything after it.
    EXPECT_EQ(sniff_page("\xC4\xB0\xC4\xB0 WebAgent 1.0.3").webagent_version, (V{1, 0, 3}));
    // Invalid UTF-8 does not stop the scan.
    EXPECT_EQ(sniff_page("\xFF\xFE webagent 1.0.4").webagent_version, (V{1, 0, 4}));
}

struct HeaderCase {
    const char* name;
    std::string value;
    std::optional<V> expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderVersion : public testing::TestWithParam<HeaderCase> {};

// The header gives the WebApp version only when its first version is a plausible WebApp one.
TEST_P(HeaderVersion, TakesTheFirstPlausibleVersion) {
    const auto& c = GetParam();
    // Besides the version itself, the two checks at the end make sure the header leaves the other
    // findings empty, so that a later merge can fill them from another source.
    const WebAppFindings f = webapp_version_from_header(c.value);
    EXPECT_EQ(f.webapp_version, c.expected) << c.value;
    EXPECT_FALSE(f.manifest.has_value());
    EXPECT_FALSE(f.webagent_version.has_value());
}

// A number without a dot is not a version, so "build 5, 10.2.0" gives 10.2.0. The first real
// version settles the matter: in "1.2.3 (10.2.0)" the implausible 1.2.3 is refused and 10.2.0 is
// not tried. For 8.01.1234567 the leading zero is dropped and the seven-digit part is not read,
// which leaves 8.1.0.
INSTANTIATE_TEST_SUITE_P(Table, HeaderVersion,
                         testing::Values(HeaderCase{"plain", "20.3.1", V{20, 3, 1}},
                                         HeaderCase{"long_run", "8.01.1234567", V{8, 1, 0}},
                                         HeaderCase{"lone_number_first", "build 5, 10.2.0", V{10, 2, 0}},
                                         HeaderCase{"first_refused", "1.2.3 (10.2.0)", std::nullopt},
                                         HeaderCase{"bounds", "7.0", V{7, 0, 0}},
                                         HeaderCase{"above_bounds", "31.0.0", std::nullopt},
                                         HeaderCase{"empty", "", std::nullopt}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// Merging keeps the first's fields where present and fills the gaps from the second; the second
// manifest never replaces the first.
TEST(MergeFindings, FirstWinsFieldByField) {
    // The first side starts with a WebApp version alone and the second has all three fields, so
    // one merge shows both rules: 10.2.0 is kept over 12.1.0, and the two gaps are filled from the
    // second.
    WebAppFindings a;
    a.webapp_version = V{10, 2, 0};
    WebAppFindings b;
    b.webapp_version = V{12, 1, 0};
    b.webagent_version = V{1, 1, 0};
    b.manifest = AgentManifest{{}, V{1, 1, 0}};
    const WebAppFindings m = merge_findings(a, b);
    EXPECT_EQ(m.webapp_version, (V{10, 2, 0}));
    EXPECT_EQ(m.webagent_version, (V{1, 1, 0}));
    EXPECT_EQ(m.manifest, b.manifest);

    // A manifest is taken whole, without mixing entries or comparing versions: the first side's
    // 1.0.24 with its one file stays although the second offers 1.1.0.
    a.manifest = AgentManifest{{{"k", "a.msi", ""}}, V{1, 0, 24}};
    EXPECT_EQ(merge_findings(a, b).manifest, a.manifest);
    EXPECT_EQ(merge_findings({}, {}), WebAppFindings{});
}

// The expected index is a position in keys, which is also the position in the file list built from
// them. nullopt means no installer fits, and a null pointer is expected.
struct PickCase {
    const char* name;
    std::vector<std::string> keys;
    Os os;
    std::string arch;
    std::optional<std::size_t> expected_index;
};

void PrintTo(const PickCase& c, std::ostream* os) {
    *os << c.name;
}

class PickInstaller : public testing::TestWithParam<PickCase> {};

// The installer is the entry with the most preferred key present for the platform and processor.
TEST_P(PickInstaller, FollowsTheKeyPreference) {
    const auto& c = GetParam();
    // The result points into this vector, so the vector must stay alive and unchanged until the
    // checks are done.
    std::vector<InstallerFile> files;
    for (const auto& k : c.keys) files.push_back({k, k + ".bin", ""});
    const InstallerFile* got = pick_installer(files, c.os, c.arch);
    if (!c.expected_index) {
        // The streamed text is evaluated when the check fails, which means got is not null, so
        // reading its key there is sound.
        EXPECT_EQ(got, nullptr) << got->key;
    } else {
        // Comparing addresses rather than contents tells two equal entries apart, which the
        // duplicate case needs.
        EXPECT_EQ(got, &files[*c.expected_index]);
    }
}

// Preference follows the platform's key order, not the order offered: x86_64 Windows takes
// windows_x64 at index 1 over windows_x86 at index 0. It falls back to x86, but an x86 system is
// not given x64, while arm64 Windows accepts x64. On Linux "aarch64" matches the arm64 keys. Keys
// are compared with their case, so "Windows_x64" matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, PickInstaller,
    testing::Values(
        PickCase{"windows_x64_first", {"windows_x86", "windows_x64"}, Os::Windows, "x86_64", 1},
        PickCase{"windows_falls_back_to_x86", {"windows_x86", "linux_x64_deb"}, Os::Windows, "x86_64", 0},
        PickCase{"windows_only_linux_offered", {"linux_x64_deb"}, Os::Windows, "x86_64", std::nullopt},
        PickCase{"windows_x86_only_x86", {"windows_x64"}, Os::Windows, "x86", std::nullopt},
        PickCase{"windows_arm_takes_x64", {"windows_x64"}, Os::Windows, "arm64", 0},
        PickCase{"linux_deb_before_rpm", {"linux_x64_rpm", "linux_x64_deb"}, Os::Linux, "x86_64", 1},
        PickCase{"linux_rpm_alone", {"linux_x64_rpm", "windows_x64"}, Os::Linux, "x86_64", 0},
        PickCase{"linux_arm", {"linux_x64_deb", "linux_arm64_rpm"}, Os::Linux, "aarch64", 1},
        PickCase{"linux_windows_only", {"windows_x64", "windows_x86"}, Os::Linux, "x86_64", std::nullopt},
        PickCase{"macos_universal_first", {"darwin_x64", "darwin_universal"}, Os::Macos, "x86_64", 1},
        PickCase{"macos_arm", {"darwin_x64", "darwin_arm64"}, Os::Macos, "arm64", 1},
        PickCase{"key_case_counts", {"Windows_x64"}, Os::Windows, "x86_64", std::nullopt},
        PickCase{"first_duplicate_wins", {"windows_x64", "windows_x64"}, Os::Windows, "x86_64", 0},
        PickCase{"empty", {}, Os::Linux, "x86_64", std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// This build knows its own processor, and a Linux x86_64 build asks for the x64 Linux packages.
TEST(PickInstallerHere, ThisBuildsKeys) {
    // A build for a processor the code has no name for fails here, before its users would find
    // that no installer matches.
    EXPECT_NE(kThisArch, "unknown");
    // On other platforms the key list is not checked and the test rests on the line above. Where
    // it is checked, the order counts too, since deb has to come before rpm.
    if (kThisOs == Os::Linux && kThisArch == "x86_64") {
        EXPECT_EQ(installer_keys(kThisOs, kThisArch),
                  (std::vector<std::string_view>{"linux_x64_deb", "linux_x64_rpm"}));
    }
}

// The plausibility tests bound the WebAgent to 1.x with a one-digit minor, the WebApp to 7..30.
TEST(Plausible, Bounds) {
    // Each limit is tried on both sides: minor 9 passes and 10 fails, WebApp major 30 passes and
    // 31 fails. The patch has no such narrow limit, as 99999 passes, and a WebApp minor of 99 does
    // too.
    EXPECT_TRUE(plausible_agent_version({1, 9, 99999}));
    EXPECT_FALSE(plausible_agent_version({1, 10, 0}));
    EXPECT_FALSE(plausible_agent_version({0, 1, 0}));
    EXPECT_FALSE(plausible_agent_version({2, 0, 0}));
    EXPECT_TRUE(plausible_webapp_version({7, 0, 0}));
    EXPECT_TRUE(plausible_webapp_version({30, 99, 0}));
    EXPECT_FALSE(plausible_webapp_version({6, 9, 9}));
    EXPECT_FALSE(plausible_webapp_version({31, 0, 0}));
}

}  // namespace
}  // namespace morvane
