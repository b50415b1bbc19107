// The store's plain records: platform names, the defaults and the owner of the system operations.
#include "store.hpp"

#include "launcher.hpp"

namespace morvane {

std::string_view os_name(Os os) {
    switch (os) {
        case Os::Windows: return "windows";
        case Os::Macos: return "macos";
        case Os::Linux: return "linux";
    }
    return "windows";
}

Settings default_settings() { return Settings{}; }
UpdatePrefs default_update_prefs() { return UpdatePrefs{}; }

Store::Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

}  // namespace morvane
