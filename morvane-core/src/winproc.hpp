// Hidden process launch and console reading.
#pragma once

namespace morvane {}  // namespace morvane
