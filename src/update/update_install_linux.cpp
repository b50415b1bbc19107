// Installation on Linux: the package is the new program file. It is downloaded into an unnamed
// file in the program's folder, verified there, given a name, synced and renamed over the
// program, so the program's path always holds one complete file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "update_install.hpp"
#include "update_sign.hpp"

namespace morvane {
namespace {

std::string quoted(const std::filesystem::path& p) {
    return "“" + p.string() + "”";
}

// Closes the descriptor and removes the named file unless it was installed.
class PackageFile {
public:
    // Runs on every return from download_and_install. An unnamed file vanishes once its last
    // descriptor is closed, while a named one stays in the folder until it is unlinked.
    ~PackageFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_name.empty() && !m_installed) ::unlink(m_name.c_str());
    }
    int m_fd = -1;
    std::filesystem::path m_name;
    // Set only after the rename, when m_name no longer exists as a separate file.
    bool m_installed = false;
};

std::string random_suffix() {
    std::random_device rd;
    // 26 letters and 10 digits make 36 characters, so the modulus below never picks the NUL that
    // closes the array.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 10; ++i) s += kChars[rd() % 36];
    return s;
}

std::filesystem::path temp_name(const std::filesystem::path& program) {
    // Staying in the program's folder keeps both names on one file system, which rename needs. For
    // /opt/app/tool the result is /opt/app/.tool.update- followed by ten random characters.
    return program.parent_path() / ("." + program.filename().string() + ".update-" + random_suffix());
}

bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        // write may accept only part of the data, so pointer and length advance by n until nothing
        // is left.
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop could spin forever. errno may then be unset,
        // which the caller covers with EIO.
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_by_copy(std::FILE* file, const std::function<void(const unsigned char*, std::size_t)>& block) {
    constexpr std::size_t kChunk = 1 << 16;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
    for (;;) {
        std::size_t n = std::fread(buffer.get(), 1, kChunk, file);
        if (n > 0) block(buffer.get(), n);
        // A short read means end of file or an error, and ferror tells them apart. On false, block
        // may already have received data, so the caller has to drop its partial result.
        if (n < kChunk) return !std::ferror(file);
    }
}

}  // namespace

// Reads from the stream's current position to the end in windows of 2 MiB: a file of 5 MiB arrives
// as 2, 2 and 1 MiB. The pointer passed to block is valid only during that call.
bool read_blocks(std::FILE* file, const std::function<void(const unsigned char*, std::size_t)>& block) {
    // Windows of the mapped file spare the copy into a buffer; each is unmapped before the next.
    constexpr off_t kWindow = 2 << 20;
    const int fd = ::fileno(file);
    struct stat st {};
    const off_t start = ::ftello(file);
    // mmap wants an offset on a page boundary, and st_size bounds the loop only for a regular
    // file. Anything else goes through the copying loop.
    if (fd < 0 || start < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        start % ::sysconf(_SC_PAGESIZE) != 0)
        return read_by_copy(file, block);
    for (off_t at = start; at < st.st_size; at += kWindow) {
        const auto length = static_cast<std::size_t>(std::min<off_t>(kWindow, st.st_size - at));
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, at);
        if (map == MAP_FAILED) {
            // The copying loop takes over only at the first window, before block has received
            // anything; a later failure ends the read with false.
            if (at != start || ::fseeko(file, at, SEEK_SET) != 0) return false;
            return read_by_copy(file, block);
        }
        ::madvise(map, length, MADV_WILLNEED);
        block(static_cast<const unsigned char*>(map), length);
        ::munmap(map, length);
    }
    // Mapping does not move the stream, so it is set to the end, where the copying loop would
    // leave it.
    return ::fseeko(file, st.st_size, SEEK_SET) == 0;
}

std::filesystem::path running_program() {
    std::error_code ec;
    // Ask for this path before installing: once the rename has replaced the file, Linux reports
    // the link's target with " (deleted)" appended.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : p;
}

void restart_program(const std::filesystem::path& program) {
    std::vector<std::string> args;
    // The kernel ends each argument with a NUL byte, so arguments with spaces and empty ones come
    // back unchanged.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
    if (args.empty()) args.push_back(program.string());
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must not change or grow before execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Only reached when the new program cannot start; the installed file stays.
    std::fprintf(stderr, "não foi possível reiniciar %s: %s\n", program.c_str(), std::strerror(errno));
    std::_Exit(1);
}

Status<std::string> download_and_install(const FoundUpdate& update, const std::filesystem::path& program,
                                         const ChunkFn& on_chunk) {
    if (program.empty()) return Err{std::string("não foi possível saber qual é o arquivo deste programa")};
    const auto folder = program.parent_path();
    struct stat old_stat {};
    if (::stat(program.c_str(), &old_stat) != 0)
        return Err{"não foi possível ler o programa instalado " + quoted(program) + ": " +
                   std::strerror(errno)};
    if (::access(folder.c_str(), W_OK) != 0)
        return Err{"a pasta do programa " + quoted(folder) +
                   " não permite gravação; instale a atualização com "
                   "uma conta que possa gravar nela"};
    // rename needs write permission on the folder only, so without this check a write-protected
    // program would be replaced all the same.
    if (::access(program.c_str(), W_OK) != 0)
        return Err{"o programa " + quoted(program) +
                   " não permite gravação; instale a atualização com uma conta "
                   "que possa gravá-lo"};

    PackageFile file;
    // An unnamed file leaves nothing behind when the program dies before it is installed.
    file.m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    // Not every file system supports O_TMPFILE. The fallback is a hidden named file, and O_EXCL
    // makes sure it is newly created.
    if (file.m_fd < 0) {
        file.m_name = temp_name(program);
        file.m_fd = ::open(file.m_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0700);
        if (file.m_fd < 0) {
            int err = errno;
            // Nothing was created, so the name is cleared; otherwise the destructor could unlink a
            // file that belongs to someone else.
            file.m_name.clear();
            return Err{"não foi possível criar o arquivo da atualização em " + quoted(folder) + ": " +
                       std::strerror(err)};
        }
    }

    int fd = file.m_fd;
    const auto store = [fd, &folder](const char* data, std::size_t n) -> Status<std::string> {
        // Cleared so that a failure without an error code is reported as EIO and not with a stale
        // errno.
        errno = 0;
        if (write_all(fd, data, n)) return ok_unit;
        return Err{"não foi possível gravar o pacote baixado em " + quoted(folder) + ": " +
                   std::strerror(errno != 0 ? errno : EIO)};
    };
    auto downloaded = download_to(update.url, store, on_chunk);
    if (!downloaded) return downloaded;

    // The check reads back the very file that will be installed.
    int read_fd = ::dup(fd);
    // The duplicate shares its file offset with fd, which stands at the end after the download, so
    // it has to be rewound.
    if (read_fd < 0 || ::lseek(read_fd, 0, SEEK_SET) != 0) {
        if (read_fd >= 0) ::close(read_fd);
        return Err{std::string("não foi possível reler o pacote baixado")};
    }
    std::FILE* reader = ::fdopen(read_fd, "rb");
    if (!reader) {
        ::close(read_fd);
        return Err{std::string("não foi possível reler o pacote baixado")};
    }
    std::optional<SemVer> announced;
    if (update.require_signed_version) announced = update.version;
    auto verified = verify_package(reader, SignatureCheck{update.pubkey, update.signature, announced});
    // Closes the duplicate only; fd stays open for the steps below.
    std::fclose(reader);
    if (!verified) return verified;

    // Reports errno, so it has to be called directly after the failing call.
    auto fail = [&](const char* what) {
        return Err{std::string(what) + " " + quoted(program) + ": " + std::strerror(errno)};
    };
    // Carries over the old file's permission bits without its type bits: 0100755 becomes 0755.
    if (::fchmod(fd, old_stat.st_mode & 07777) != 0) return fail("não foi possível dar permissões ao novo");
    // The data must be on disk before the rename, or a crash could leave the program's name on an
    // incomplete file.
    if (::fsync(fd) != 0) return fail("não foi possível gravar em disco o novo");
    if (file.m_name.empty()) {
        auto name = temp_name(program);
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // linkat cannot replace an existing file, hence a temporary name first. The /proc entry is
        // a symbolic link and has to be followed to reach the unnamed file.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail("não foi possível dar nome ao novo arquivo ao lado de");
        file.m_name = name;
    }
    if (::rename(file.m_name.c_str(), program.c_str()) != 0) return fail("não foi possível substituir");
    file.m_installed = true;
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return ok_unit;
}

}  // namespace morvane
