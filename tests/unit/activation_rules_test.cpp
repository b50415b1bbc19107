#include <gtest/gtest.h>

#include "activation.hpp"

namespace morvane {
namespace {

// The WebAgent version the manifest names wins; else the WebApp's own version decides between
// the two WebAgent lines (10.2 on needs 1.1.0 or later, the patch does not count); else nothing.
TEST(ActivationRules, RequirementFromFindings) {
    struct Case {
        std::optional<AgentVersion> webapp;
        std::optional<AgentVersion> webagent;
        AgentRequirement expected;
    };
    const Case cases[] = {
        {AgentVersion{10, 1, 9}, std::nullopt, AgentRequirement::at_most({1, 0, 24})},
        {AgentVersion{10, 2, 0}, std::nullopt, AgentRequirement::at_least({1, 1, 0})},
        {AgentVersion{10, 2, 99}, std::nullopt, AgentRequirement::at_least({1, 1, 0})},
        {AgentVersion{12, 0, 0}, std::nullopt, AgentRequirement::at_least({1, 1, 0})},
        {AgentVersion{11, 0, 0}, std::nullopt, AgentRequirement::at_least({1, 1, 0})},
        {AgentVersion{9, 9, 0}, std::nullopt, AgentRequirement::at_most({1, 0, 24})},
        {AgentVersion{12, 0, 0}, AgentVersion{1, 0, 24}, AgentRequirement::exact({1, 0, 24})},
        {std::nullopt, AgentVersion{1, 1, 4}, AgentRequirement::exact({1, 1, 4})},
        {std::nullopt, std::nullopt, AgentRequirement::unstated()},
    };
    for (const auto& c : cases) {
        WebAppFindings findings;
        findings.webapp_version = c.webapp;
        findings.webagent_version = c.webagent;
        EXPECT_EQ(requirement_from(findings), c.expected)
            << (c.webapp ? display_agent_version(*c.webapp) : "-") << " / "
            << (c.webagent ? display_agent_version(*c.webagent) : "-");
    }
}

// The reply carries the launch report's keys in order, then autoAssigned only when set.
TEST(ActivationRules, ReplyKeys) {
    ActivationReport report;
    report.environment = "E";
    report.version = "1.1.0";
    EXPECT_EQ(write_compact(ActivationReply{report, std::nullopt}),
              R"({"environment":"E","version":"1.1.0","port":21021,"killed":[],"alreadyRunning":false,)"
              R"("startedPid":null,"browserOpened":false,"browserRoute":null,"openedUrl":null,"warnings":[],)"
              R"("elapsedMs":0})");
    const std::string with = write_compact(ActivationReply{report, "WebAgent x"});
    EXPECT_TRUE(with.ends_with(R"("elapsedMs":0,"autoAssigned":"WebAgent x"})")) << with;
}

}  // namespace
}  // namespace morvane
