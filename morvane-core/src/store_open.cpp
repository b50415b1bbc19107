// Kept apart so that code using only open_store_at does not need the real system operations.
#include "launcher.hpp"
#include "store.hpp"

namespace morvane {

Result<Store, CoreError> open_store() {
    return open_store_at(data_dir() / "config.json", make_real_system());
}

}  // namespace morvane
