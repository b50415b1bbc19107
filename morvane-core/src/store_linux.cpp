// The store's file operations on Linux: the data directory, reading and the atomic replace.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "store_platform.hpp"
#include "unicode.hpp"

namespace morvane::platform {

namespace {

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now and reports the result; the destructor then does nothing.
    int close() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::filesystem::path default_data_dir() {
    // XDG: an unset, empty or relative XDG_DATA_HOME is ignored.
    if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / "Morvane";
    std::string home = env_var("HOME").value_or(std::string());
    if (home.empty()) {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && is_valid_utf8(found->pw_dir))
            home.assign(found->pw_dir);
    }
    if (home.empty()) home.push_back('/');
    return std::filesystem::path(home) / ".local" / "share" / "Morvane";
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
    // Opening a pipe waits for a writer, which may never come: only a regular file is read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Err{errno_text(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{errno_text(errno)};
    if (!S_ISREG(st.st_mode)) return Err{std::string("não é um arquivo comum")};
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{errno_text(errno)};
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

Result<Unit, WriteFailure> replace_file(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target, std::string_view content) {
    using Step = WriteFailure::Step;
    // Whatever stands at the temporary name goes, and the file is made anew: opening a pipe
    // left there would wait for a reader for ever, and a link would send the text elsewhere.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return Err{WriteFailure{Step::Temporary, errno_text(errno)}};
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return Err{WriteFailure{Step::Temporary, errno_text(errno)}};
    if (!write_all(fd.get(), content)) return Err{WriteFailure{Step::Temporary, errno_text(errno)}};
    (void)write_all(fd.get(), "\n");  // the closing line feed is a courtesy; the JSON is complete without it
    // Without the data on the disk, a power loss after the rename could leave an empty or torn
    // config.json; so a failed sync stops the save while the old file is still intact. EINVAL
    // means the file system cannot sync at all, where nothing better is possible.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return Err{WriteFailure{Step::Temporary, errno_text(errno)}};
    if (fd.close() != 0) return Err{WriteFailure{Step::Temporary, errno_text(errno)}};
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return Err{WriteFailure{Step::Rename, errno_text(errno)}};
    // Make the rename itself durable. The new file is already in place, so a failure here
    // cannot be undone and is not reported.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
    return ok_unit;
}

Result<Unit, CopyFailure> copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                    Durable durable) {
    using Side = CopyFailure::Side;
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return Err{CopyFailure{Side::Source, errno_text(errno)}};
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Err{CopyFailure{Side::Source, errno_text(errno)}};
    if (!S_ISREG(st.st_mode)) return Err{CopyFailure{Side::Source, "não é um arquivo comum"}};
    // Non-blocking, so a pipe standing at the target's name is refused instead of waited on.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600));
    if (out.get() < 0) return Err{CopyFailure{Side::Target, errno_text(errno)}};
    auto fail = [&](Side side, int err) {
        out.close();
        ::unlink(target.c_str());
        return Err{CopyFailure{side, errno_text(err)}};
    };
    struct stat target_st {};
    if (::fstat(out.get(), &target_st) != 0) return fail(Side::Target, errno);
    if (!S_ISREG(target_st.st_mode)) {
        out.close();
        return Err{CopyFailure{Side::Target, "não é um arquivo comum"}};
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Side::Source, errno);
        }
        if (n == 0) break;
        if (!write_all(out.get(), std::string_view(buf.data(), size_t(n)))) return fail(Side::Target, errno);
    }
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(Side::Target, errno);
    if (durable == Durable::Yes && ::fsync(out.get()) != 0 && errno != EINVAL)
        return fail(Side::Target, errno);
    if (out.close() != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return Err{CopyFailure{Side::Target, errno_text(err)}};
    }
    return ok_unit;
}

}  // namespace morvane::platform
