// The config file on a full disk and with odd files in its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "launcher.hpp"
#include "scratch_dir.hpp"
#include "small_disk.hpp"
#include "store.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::SmallDisk;
using testing::write_file;

// A pipe left at the temporary name neither blocks the save nor receives the document.
TEST(StoreDisk, PipeAtTheTemporaryNameDoesNotBlock) {
    ScratchDir dir;
    const fs::path path = dir / "config.json";
    const fs::path temporary = dir / "config.json.tmp";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    Config changed;
    changed.settings.killTimeoutMs = 1234;

    auto save = std::async(std::launch::async, [&] { return save_config(path, changed); });
    if (save.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Give the stuck save a reader so the test can end.
        const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
        save.wait();
        if (reader >= 0) ::close(reader);
        FAIL() << "the save waited on the pipe";
    }
    auto saved = save.get();
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    auto back = load_config(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->config.settings.killTimeoutMs, 1234u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

// A link at the temporary name is replaced, never written through.
TEST(StoreDisk, LinkAtTheTemporaryNameIsNotFollowed) {
    ScratchDir dir;
    write_file(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", dir / "config.json.tmp");
    ASSERT_TRUE(save_config(dir / "config.json", Config{}).ok());
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    EXPECT_TRUE(load_config(dir / "config.json").ok());
}

// With no room for the backup of an unparsable file, the start stops naming the backup and the
// lack of space; no cut-short backup is left, and the file itself stays as it was.
TEST(StoreDisk, BackupWithoutRoomStopsTheStart) {
    SmallDisk disk(256 * 1024);
    MORVANE_NEED_SMALL_DISK(disk);
    const fs::path path = disk / "config.json";
    const std::string corrupt = "{" + std::string(100 * 1024, 'x');
    write_file(path, corrupt);
    disk.fill(40 * 1024);

    for (int start = 0; start < 2; ++start) {
        auto store = open_store_at(path, nullptr);
        ASSERT_FALSE(store.ok());
        const auto* error = store.error().as<StoreError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, StoreError::Kind::Io);
        EXPECT_TRUE(error->path.filename().string().starts_with("config.corrupt-")) << error->path;
        EXPECT_EQ(error->error, std::strerror(ENOSPC));
        EXPECT_FALSE(fs::exists(error->path)) << "a partial backup was left";
    }
    EXPECT_EQ(read_file(path), corrupt);
}

}  // namespace
}  // namespace morvane
