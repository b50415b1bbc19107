// Version numbers, their order, requirements and the choice of a library version.
#include "agentver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using V = AgentVersion;
using Req = AgentRequirement;

struct TextCase {
    const char* name;
    std::string text;
    std::optional<V> expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class FindVersionIn : public testing::TestWithParam<TextCase> {};

// The first version of a text is found where a number starts, with two or three parts of at most
// five digits each, and never inside a number or right after a dot.
TEST_P(FindVersionIn, ReadsTheFirstVersion) {
    const auto& c = GetParam();
    EXPECT_EQ(find_version_in(c.text), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindVersionIn,
    testing::Values(
        TextCase{"three_parts", "1.0.24", V{1, 0, 24}}, TextCase{"two_parts", "1.2", V{1, 2, 0}},
        TextCase{"two_parts_trailing_dot", "1.2.", V{1, 2, 0}},
        TextCase{"four_parts_keeps_three", "1.2.3.4", V{1, 2, 3}},
        TextCase{"five_parts_keeps_three", "1.2.3.4.5", V{1, 2, 3}},
        TextCase{"six_digit_run_not_a_part", "1.2.345678", V{1, 2, 0}},
        TextCase{"six_digit_first_run", "123456.1", std::nullopt}, TextCase{"lone_number", "7", std::nullopt},
        TextCase{"lone_number_dot", "7.", std::nullopt},
        TextCase{"suffix_ignored", "1.0.24-rc1", V{1, 0, 24}}, TextCase{"zeros", "0.0.0", V{0, 0, 0}},
        TextCase{"leading_zeros", "00001.2", V{1, 2, 0}},
        TextCase{"six_leading_zeros", "000001.2", std::nullopt}, TextCase{"double_dot", "1..2", std::nullopt},
        TextCase{"leading_dot", ".1.2", std::nullopt}, TextCase{"after_letter", "a1.2", V{1, 2, 0}},
        TextCase{"commas", "1,2,3", std::nullopt}, TextCase{"after_word", "WebAgent 1.0.24", V{1, 0, 24}},
        TextCase{"after_accented_word", "versão 10.2.5", V{10, 2, 5}},
        TextCase{"lone_year_then_version", "build 2024 1.1.0", V{1, 1, 0}},
        TextCase{"after_letter_dot", "x.1.2", std::nullopt},
        TextCase{"after_dash", "web-agent-1.0.24.msi", V{1, 0, 24}},
        TextCase{"max_five_digits", "99999.99999.99999", V{99999, 99999, 99999}},
        TextCase{"empty", "", std::nullopt}, TextCase{"no_digits", "sem versão", std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Reading at a position takes the version that starts exactly there, even inside a longer number.
TEST(ParseVersionAt, StartsExactlyAtThePosition) {
    EXPECT_EQ(parse_version_at("v1.0.24", 1), (V{1, 0, 24}));
    EXPECT_EQ(parse_version_at("v1.0.24", 0), std::nullopt);
    EXPECT_EQ(parse_version_at("12.3", 1), (V{2, 3, 0}));
    EXPECT_EQ(parse_version_at("1.2", 3), std::nullopt);
    EXPECT_EQ(parse_version_at("1.2", 99), std::nullopt);
}

// Versions order by major, then minor, then patch, and show as three dotted numbers.
TEST(AgentVersion, OrdersAndDisplays) {
    EXPECT_LT((V{1, 0, 24}), (V{1, 1, 0}));
    EXPECT_GT((V{10, 2, 0}), (V{9, 9, 9}));
    EXPECT_EQ((V{1, 2, 3}), (V{1, 2, 3}));
    EXPECT_EQ(display_agent_version(V{1, 0, 24}), "1.0.24");
    EXPECT_EQ(display_agent_version(V{0, 0, 0}), "0.0.0");
}

// Each requirement kind has its own sentence with the version's text.
TEST(RequirementText, WordsEachKind) {
    EXPECT_EQ(requirement_text(Req::exact({1, 0, 24})), "o WebApp pede o WebAgent 1.0.24");
    EXPECT_EQ(requirement_text(Req::at_least({1, 1, 0})), "o WebApp exige WebAgent 1.1.0 ou superior");
    EXPECT_EQ(requirement_text(Req::at_most({1, 0, 24})), "o WebApp exige WebAgent até 1.0.24");
    EXPECT_EQ(requirement_text(Req::unstated()), "o WebApp não informou a versão de WebAgent");
}

Version entry(std::string id, std::string label, std::optional<std::string> detected = std::nullopt,
              bool managed = false, Os os = Os::Windows) {
    Version v;
    v.id = std::move(id);
    v.label = std::move(label);
    v.detected = std::move(detected);
    v.managed = managed;
    v.os = os;
    return v;
}

// A record's version comes from `detected` when it holds one, else from the label.
TEST(VersionOfRecord, PrefersDetectedThenLabel) {
    EXPECT_EQ(version_of_record(entry("a", "WebAgent 1.0.24", "1.1.0")), (V{1, 1, 0}));
    EXPECT_EQ(version_of_record(entry("a", "WebAgent 1.0.24", "")), (V{1, 0, 24}));
    EXPECT_EQ(version_of_record(entry("a", "WebAgent 1.0.24", "desconhecida")), (V{1, 0, 24}));
    EXPECT_EQ(version_of_record(entry("a", "WebAgent 1.0.24")), (V{1, 0, 24}));
    EXPECT_EQ(version_of_record(entry("a", "sem versão", "nada")), std::nullopt);
}

struct BestCase {
    const char* name;
    std::vector<Version> versions;
    Req requirement;
    std::optional<std::string> expected_id;
};

void PrintTo(const BestCase& c, std::ostream* os) {
    *os << c.name;
}

class BestVersion : public testing::TestWithParam<BestCase> {};

const std::vector<Version> kThree = {entry("a", "1.0.24"), entry("b", "1.1.0"), entry("c", "1.2.3")};

// The greatest qualifying version for the platform wins; at an equal version a managed copy beats
// a reference, and a full tie goes to the later entry.
TEST_P(BestVersion, ChoosesTheBestQualifyingEntry) {
    const auto& c = GetParam();
    const Version* got = best_version(c.versions, c.requirement, Os::Windows);
    if (!c.expected_id) {
        EXPECT_EQ(got, nullptr) << got->id;
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->id, *c.expected_id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BestVersion,
    testing::Values(
        BestCase{"at_least_picks_highest", kThree, Req::at_least({1, 1, 0}), "c"},
        BestCase{"at_most_picks_highest_below", kThree, Req::at_most({1, 0, 24}), "a"},
        BestCase{"exact_picks_equal", kThree, Req::exact({1, 1, 0}), "b"},
        BestCase{"exact_missing", kThree, Req::exact({1, 1, 1}), std::nullopt},
        BestCase{"at_least_none_high_enough", kThree, Req::at_least({2, 0, 0}), std::nullopt},
        BestCase{"unstated_single_without_version", {entry("a", "sem versão")}, Req::unstated(), "a"},
        BestCase{"unstated_two_entries",
                 {entry("a", "1.0.24"), entry("b", "sem versão")},
                 Req::unstated(),
                 std::nullopt},
        BestCase{"unstated_counts_only_platform",
                 {entry("m", "1.0.24", std::nullopt, false, Os::Macos), entry("w", "x")},
                 Req::unstated(),
                 "w"},
        BestCase{"unstated_empty", {}, Req::unstated(), std::nullopt},
        BestCase{"managed_beats_reference_first",
                 {entry("m", "1.1.0", std::nullopt, true), entry("r", "1.1.0", std::nullopt, false)},
                 Req::exact({1, 1, 0}),
                 "m"},
        BestCase{"managed_beats_reference_second",
                 {entry("r", "1.1.0", std::nullopt, false), entry("m", "1.1.0", std::nullopt, true)},
                 Req::exact({1, 1, 0}),
                 "m"},
        BestCase{"full_tie_later_wins",
                 {entry("m1", "1.1.0", std::nullopt, true), entry("m2", "1.1.0", std::nullopt, true)},
                 Req::exact({1, 1, 0}),
                 "m2"},
        BestCase{"higher_reference_beats_lower_managed",
                 {entry("m", "1.1.0", std::nullopt, true), entry("r", "1.2.0")},
                 Req::at_least({1, 0, 0}),
                 "r"},
        BestCase{"other_platform_never_chosen",
                 {entry("mac", "1.1.0", std::nullopt, true, Os::Macos)},
                 Req::exact({1, 1, 0}),
                 std::nullopt},
        BestCase{"entries_without_version_skipped",
                 {entry("a", "sem versão"), entry("b", "1.0.24")},
                 Req::at_most({1, 0, 24}),
                 "b"},
        BestCase{
            "detected_beats_label", {entry("a", "WebAgent 1.0.24", "1.1.0")}, Req::exact({1, 1, 0}), "a"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The best version works on the platform it is given, so a Linux build chooses Linux entries.
TEST(BestVersionPlatform, FollowsTheGivenPlatform) {
    const std::vector<Version> list = {entry("w", "1.1.0", std::nullopt, true, Os::Windows),
                                       entry("l", "1.1.0", std::nullopt, false, Os::Linux)};
    const Version* got = best_version(list, Req::exact({1, 1, 0}), Os::Linux);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, "l");
}

// The suggestion is the platform's entry with the greatest version; entries without one rank
// lowest and the later entry wins a tie.
TEST(SuggestedVersion, RanksByVersion) {
    EXPECT_EQ(suggested_version({}, Os::Windows), nullptr);
    const std::vector<Version> list = {entry("a", "1.2.0"), entry("b", "sem versão"), entry("c", "1.2.0"),
                                       entry("mac", "9.0.0", std::nullopt, false, Os::Macos)};
    ASSERT_NE(suggested_version(list, Os::Windows), nullptr);
    EXPECT_EQ(suggested_version(list, Os::Windows)->id, "c");
    const std::vector<Version> none = {entry("x", "sem versão"), entry("y", "nada")};
    EXPECT_EQ(suggested_version(none, Os::Windows)->id, "y");
    EXPECT_EQ(suggested_version(none, Os::Linux), nullptr);
}

}  // namespace
}  // namespace morvane
