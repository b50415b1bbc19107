// An installation into a program or folder that cannot be written names the path and changes
// nothing, before anything is downloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_dir.hpp"
#include "update.hpp"
#include "update_install.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Runs the installation as an account without rights over `program` (as the unprivileged
// "nobody" when the tests run as root, since root may write anywhere); its error text.
std::string install_as_other_user(const fs::path& program) {
    FoundUpdate update;
    update.url = "https://127.0.0.1:1/never-fetched";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto done = download_and_install(update, program, [](std::size_t, std::optional<uint64_t>) {});
        std::string text = done ? "installed" : done.error();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

TEST(UpdateInstall, UnwritableProgramOrFolderIsNamed) {
    struct Case {
        const char* name;
        mode_t folder_mode;
        mode_t program_mode;
        bool names_folder;
    };
    const Case cases[] = {
        {"folder not writable", 0555, 0755, true},
        {"program not writable", 0777, 0555, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDir dir;
        const fs::path folder = dir / "app";
        const fs::path program = folder / "morvane";
        testing::write_file(program, "old program");
        ::chmod(program.c_str(), c.program_mode);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(folder.c_str(), c.folder_mode);

        const std::string text = install_as_other_user(program);
        const std::string named = "“" + (c.names_folder ? folder : program).string() + "”";
        EXPECT_NE(text.find(named), std::string::npos) << text;
        EXPECT_NE(text.find("não permite gravação"), std::string::npos) << text;

        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(testing::read_file(program), "old program");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
    }
}

}  // namespace
}  // namespace morvane
