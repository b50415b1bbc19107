// Version numbers, requirements and the choice of a library version.
#include "agentver.hpp"

namespace morvane {

namespace {

// Compares with ASCII digits directly, so the result does not depend on the locale and a negative
// `char` is no problem.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// At five digits a part is at most 99999, so the sum in `parse_version_at` cannot overflow 32
// bits.
constexpr std::size_t kMaxDigits = 5;

}  // namespace

std::string display_agent_version(const AgentVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<AgentVersion> parse_version_at(std::string_view text, std::size_t start) {
    uint32_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t pos = start;
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && is_digit(text[end])) ++end;
        const std::size_t len = end - pos;
        // An overlong run ends the parse but keeps the parts before it: "1.2.123456" gives 1.2.0,
        // while "123456.1" has no part yet and gives nothing.
        if (len == 0 || len > kMaxDigits) break;
        uint32_t n = 0;
        for (std::size_t i = pos; i < end; ++i) n = n * 10 + static_cast<uint32_t>(text[i] - '0');
        parts[count++] = n;
        // The order matters: the length test guards both reads after it, and stopping at 3 keeps
        // `count` inside `parts`.
        if (count == 3 || end + 1 >= text.size() || text[end] != '.' || !is_digit(text[end + 1])) break;
        pos = end + 1;
    }
    // A single number is not a version, so "24" alone is refused.
    if (count < 2) return std::nullopt;
    return AgentVersion{parts[0], parts[1], parts[2]};
}

std::optional<AgentVersion> find_version_in(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_digit(text[i])) continue;
        // Without this the tail of a refused number would be tried: "123456.1.2" would give
        // 23456.1.2, or 1.2.0 from behind the dot.
        if (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.')) continue;
        if (auto v = parse_version_at(text, i)) return v;
    }
    return std::nullopt;
}

std::optional<AgentVersion> version_of_record(const Version& version) {
    if (version.detected && !version.detected->empty()) {
        // A detected text without a version in it falls through to the label, just like an empty
        // one.
        if (auto v = find_version_in(*version.detected)) return v;
    }
    return find_version_in(version.label);
}

std::string requirement_text(const AgentRequirement& requirement) {
    const std::string v = display_agent_version(requirement.version);
    switch (requirement.kind) {
        case AgentRequirement::Kind::Exact: return "o WebApp pede o WebAgent " + v;
        case AgentRequirement::Kind::AtLeast: return "o WebApp exige WebAgent " + v + " ou superior";
        case AgentRequirement::Kind::AtMost: return "o WebApp exige WebAgent até " + v;
        case AgentRequirement::Kind::Unstated: break;
    }
    return "o WebApp não informou a versão de WebAgent";
}

// Versions compare part by part from the major down, so at least 1.0.24 accepts 1.1.0 although its
// patch is lower.
bool satisfies(const AgentRequirement& requirement, const AgentVersion& v) {
    switch (requirement.kind) {
        case AgentRequirement::Kind::Exact: return v == requirement.version;
        case AgentRequirement::Kind::AtLeast: return v >= requirement.version;
        case AgentRequirement::Kind::AtMost: return v <= requirement.version;
        case AgentRequirement::Kind::Unstated: break;
    }
    return true;
}

const Version* best_version(std::span<const Version> versions, const AgentRequirement& requirement, Os os) {
    if (requirement.kind == AgentRequirement::Kind::Unstated) {
        const Version* only = nullptr;
        for (const Version& v : versions) {
            if (v.os != os) continue;
            // A second entry for the platform makes the choice ambiguous, so none is made.
            if (only) return nullptr;
            only = &v;
        }
        return only;
    }

    const Version* best = nullptr;
    AgentVersion best_v;
    for (const Version& candidate : versions) {
        if (candidate.os != os) continue;
        const auto v = version_of_record(candidate);
        // Entries without a readable version are passed over here, whereas `suggested_version`
        // still ranks them.
        if (!v || !satisfies(requirement, *v)) continue;
        // At an equal version a copy inside the library beats a reference elsewhere; a full tie
        // goes to the later entry.
        if (!best || *v > best_v || (*v == best_v && candidate.managed >= best->managed)) {
            best = &candidate;
            best_v = *v;
        }
    }
    return best;
}

const Version* suggested_version(std::span<const Version> versions, Os os) {
    const Version* best = nullptr;
    std::optional<AgentVersion> best_v;
    for (const Version& candidate : versions) {
        if (candidate.os != os) continue;
        const auto v = version_of_record(candidate);
        // std::nullopt orders below every version, which is the rank wanted here.
        if (!best || v >= best_v) {
            best = &candidate;
            best_v = v;
        }
    }
    return best;
}

}  // namespace morvane
