// The config reader on arbitrary bytes: no crash, no sanitizer report, and whatever it accepts
// is written back and read again unchanged, in both forms.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = morvane::parse_json_strict(text)) (void)morvane::read_settings_value(*value);

    auto config = morvane::read_config_text(text);
    if (!config) return 0;
    for (const std::string& written :
         {morvane::write_config_pretty(*config), morvane::write_compact(*config)}) {
        auto again = morvane::read_config_text(written);
        if (!again || !(*again == *config)) __builtin_trap();
    }
    return 0;
}
