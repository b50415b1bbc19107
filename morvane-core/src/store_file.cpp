// The config file's life: where it lives, how it is read at start and written after each change.
#include <chrono>
#include <system_error>

#include "launcher.hpp"
#include "store.hpp"
#include "store_platform.hpp"
#include "unicode.hpp"

namespace morvane {

namespace {

// Going through char8_t makes the path constructor read the bytes as UTF-8 on every platform; a
// plain char string would be read in the system's narrow encoding on Windows.
std::filesystem::path path_from_utf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

int64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0, so the number in the backup's name never carries a minus
    // sign.
    return secs < 0 ? 0 : secs;
}

}  // namespace

std::filesystem::path data_dir() {
    // This folder is used as it stands, while the two below get a "Morvane" subfolder. A blank
    // value counts as unset.
    if (auto home = platform::env_var("MORVANE_HOME"); home && !is_blank(*home)) return path_from_utf8(*home);
    if (auto appdata = platform::env_var("APPDATA")) return path_from_utf8(*appdata) / "Morvane";
    if (auto profile = platform::env_var("USERPROFILE")) return path_from_utf8(*profile) / "Morvane";
    return platform::default_data_dir();
}

uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Cast to uint64_t, a negative count would wrap to a huge time.
    if (since.count() < 0) return 0;
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<LoadedConfig, StoreError> load_config(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return LoadedConfig{Config{}, std::nullopt};

    auto bytes = platform::read_file(path);
    if (!bytes) return Err{StoreError::io(path, bytes.error())};
    // Bytes that are not UTF-8 end the load with an error and leave the file as it is; only text
    // that fails to read as a config goes on to the backup and the defaults.
    if (!is_valid_utf8(*bytes)) return Err{StoreError::io(path, "o conteúdo não é UTF-8 válido")};

    if (auto config = read_config_text(*bytes)) return LoadedConfig{std::move(*config), std::nullopt};

    auto backup = path;
    // For a file named config.json at second 1700000000 this gives config.corrupt-1700000000.json
    // in the same folder.
    backup.replace_extension("corrupt-" + std::to_string(now_seconds()) + ".json");
    // The defaults replace the file at the next save, so the start goes on only over a whole
    // copy that is on the disk; a copy cut short is removed, never left to look like a backup.
    if (auto copied = platform::copy_file(path, backup, platform::Durable::Yes); !copied) {
        const auto& f = copied.error();
        return Err{StoreError::io(f.side == platform::CopyFailure::Side::Source ? path : backup, f.error)};
    }
    return LoadedConfig{Config{},
                        "A configuração estava ilegível e foi reiniciada. Cópia do arquivo antigo em " +
                            path_text(backup) + "."};
}

Status<StoreError> save_config(const std::filesystem::path& path, const Config& config) {
    // A bare file name has an empty parent, so there is no folder to create.
    if (const auto folder = path.parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Err{StoreError::create_dir(folder)};
    }
    // The schema number is set on a copy, so the file says 1 whatever the caller's config holds,
    // and that config stays unchanged.
    Config copy = config;
    copy.schema = 1;
    const std::string text = write_config_pretty(copy);

    auto temporary = path;
    // The temporary file sits beside the target, config.json.tmp for config.json, so the final
    // rename stays within one folder.
    temporary.replace_extension("json.tmp");
    auto written = platform::replace_file(temporary, path, text);
    if (!written) {
        const auto& f = written.error();
        // The error names the target if the rename failed and the temporary file for an earlier
        // step.
        return Err{
            StoreError::io(f.step == platform::WriteFailure::Step::Rename ? path : temporary, f.error)};
    }
    return ok_unit;
}

Result<Store, CoreError> open_store_at(const std::filesystem::path& path, std::unique_ptr<SystemOps> ops) {
    auto loaded = load_config(path);
    if (!loaded) return Err{std::move(loaded.error())};
    Store store;
    store.path = path;
    store.config = std::move(loaded->config);
    store.warning = std::move(loaded->warning);
    store.ops = std::move(ops);
    return store;
}

}  // namespace morvane
