// A small tmpfs mounted in a temporary folder, for tests of what a full disk does. Mounting needs
// root (or a user namespace); where it is refused the test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch_dir.hpp"

namespace morvane::testing {

class SmallDisk {
public:
    // `bytes` is rounded up to whole pages by the kernel.
    explicit SmallDisk(std::size_t bytes) {
        m_mount = m_dir / "disk";
        std::filesystem::create_directory(m_mount);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", m_mount.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            m_mounted = true;
        } else {
            m_refusal = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_mount.c_str(), MNT_DETACH);
    }

    bool mounted() const { return m_mounted; }
    const std::string& refusal() const { return m_refusal; }
    const std::filesystem::path& path() const { return m_mount; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return m_mount / p; }

    std::size_t free_bytes() const {
        struct statvfs st {};
        if (::statvfs(m_mount.c_str(), &st) != 0) return 0;
        return std::size_t(st.f_bavail) * st.f_frsize;
    }

    // Writes a filler file until the disk holds at most `leave` free bytes.
    void fill(std::size_t leave = 0) const {
        const auto filler = m_mount / ("filler-" + std::to_string(m_fills++));
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        while (free_bytes() > leave) {
            const std::size_t want = std::min(block.size(), free_bytes() - leave);
            if (::write(fd, block.data(), want) <= 0) break;
        }
        ::close(fd);
    }

private:
    ScratchDir m_dir;
    std::filesystem::path m_mount;
    bool m_mounted = false;
    std::string m_refusal;
    mutable int m_fills = 0;
};

}  // namespace morvane::testing

// Use at the start of a test body that owns a SmallDisk named `disk`.
#define MORVANE_NEED_SMALL_DISK(disk) \
    if (!(disk).mounted()) GTEST_SKIP() << (disk).refusal()
