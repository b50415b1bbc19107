// The page and x-server-version readers on arbitrary bytes: no crash, no sanitizer report, and
// every version they give passes its plausibility test.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const morvane::WebAppFindings page = morvane::sniff_page(text);
    if (page.manifest) __builtin_trap();
    if (page.webagent_version && !morvane::plausible_agent_version(*page.webagent_version)) __builtin_trap();
    if (page.webapp_version && !morvane::plausible_webapp_version(*page.webapp_version)) __builtin_trap();

    const morvane::WebAppFindings header = morvane::webapp_version_from_header(text);
    if (header.manifest || header.webagent_version) __builtin_trap();
    if (header.webapp_version && !morvane::plausible_webapp_version(*header.webapp_version)) __builtin_trap();

    const morvane::WebAppFindings merged = morvane::merge_findings(header, page);
    if (header.webapp_version && merged.webapp_version != header.webapp_version) __builtin_trap();
    return 0;
}
