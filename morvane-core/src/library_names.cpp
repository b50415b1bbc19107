// Which file names count as a WebAgent executable.
#include "error.hpp"
#include "library.hpp"
#include "unicode.hpp"

namespace morvane {

bool is_webagent_executable(const std::filesystem::path& path) {
    const std::string stem = unicode_lower(path_text(path.filename().stem()));
    return stem == "webagent" || stem == "web-agent" || stem == "web_agent";
}

}  // namespace morvane
