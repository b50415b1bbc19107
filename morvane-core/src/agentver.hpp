// WebAgent and WebApp versions, requirements, and the WebApp answer parsers.
#pragma once

namespace morvane {}  // namespace morvane
