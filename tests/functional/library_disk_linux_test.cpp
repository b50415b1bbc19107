// The library on a full disk: an import that does not fit, and a start-up repair whose save fails.
#include <gtest/gtest.h>

#include "launcher.hpp"
#include "library.hpp"
#include "library_fixtures.hpp"
#include "small_disk.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::write_file;
using testing::SmallDisk;

bool holds_staging(const fs::path& library) {
    std::error_code ec;
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(".importando-")) return true;
    return false;
}

// A copy that does not fit names the lack of space and the place in the library, never the
// user's file as if it were damaged, and leaves nothing in the library.
TEST(LibraryDisk, ImportThatDoesNotFitNamesTheLibrary) {
    SmallDisk disk(512 * 1024);
    MORVANE_NEED_SMALL_DISK(disk);
    TempDir src;
    const fs::path exe = fixtures::make_agent(src.path() / "agent", "1.0.24");
    write_file(src.path() / "agent" / "resources.bin", std::string(1024 * 1024, 'r'));
    const fs::path library = disk / "webagent";

    for (const fs::path& source : {exe, exe.parent_path()}) {
        auto imported = import_to_library(source, library);
        ASSERT_FALSE(imported.ok()) << source;
        const LibraryError& error = imported.error();
        EXPECT_EQ(error.kind, LibraryError::Kind::Io) << error.text();
        EXPECT_EQ(error.second, std::strerror(ENOSPC)) << error.text();
        EXPECT_TRUE(error.first.starts_with(library.string())) << error.text();
        EXPECT_FALSE(holds_staging(library));
        EXPECT_FALSE(fs::exists(library / "1.0.24"));
    }
}

// When the repair cannot save, the renamed folder goes back, so the file and the disk agree:
// the record the file holds still finds its executable after a restart.
TEST(LibraryDisk, RepairWhoseSaveFailsPutsTheFolderBack) {
    SmallDisk disk(256 * 1024);
    MORVANE_NEED_SMALL_DISK(disk);
    const fs::path library = disk / "webagent";
    const fs::path exe = fixtures::make_agent(library / "sem-versao-0123abcd", "1.0.24");
    Store store;
    store.path = disk / "config.json";
    Version record;
    record.id = "r1";
    record.label = "sem versão";
    record.executable = exe;
    record.os = kThisOs;
    record.managed = true;
    store.config.versions.push_back(record);
    ASSERT_TRUE(save_config(store.path, store.config).ok());
    disk.fill();

    auto repaired = reconcile_library(store, library);
    ASSERT_FALSE(repaired.ok());
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_FALSE(fs::exists(library / "1.0.24"));
    EXPECT_EQ(store.config.versions[0].executable, exe);
    auto stored = load_config(store.path);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->config.versions.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(stored->config.versions[0].executable));
}

}  // namespace
}  // namespace morvane
