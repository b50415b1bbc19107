// SipHash-1-3, the hash behind record ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvane {

// SipHash with one compression round and three finalisation rounds.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace morvane
