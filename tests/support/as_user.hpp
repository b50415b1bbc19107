// Runs the current test again as an ordinary user when the tests run as root, for behaviour that
// root's privileges would hide (permissions that do not stop it, owners it may keep).
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace morvane::testing {

enum class AsUser { RunHere, RanAsUser, Unavailable };

namespace detail {

inline int spawn_and_wait(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    std::vector<std::string> out{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                 "env",     "TMPDIR=/tmp",    "HOME=/tmp"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace detail

// Not root: the test runs here. Root: the same test runs in this program as "nobody" (its
// temporary folders in the world-writable /tmp), and a failure there fails the test here.
inline AsUser rerun_as_ordinary_user() {
    if (::geteuid() != 0) return AsUser::RunHere;
    if (detail::spawn_and_wait(detail::as_nobody({"true"})) != 0) return AsUser::Unavailable;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return AsUser::Unavailable;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const int code = detail::spawn_and_wait(detail::as_nobody({std::string(self, size_t(n)), filter}));
    EXPECT_EQ(code, 0) << "the test failed when run as nobody";
    return AsUser::RanAsUser;
}

}  // namespace morvane::testing

// Use at the start of a test body.
#define MORVANE_AS_ORDINARY_USER()                                                           \
    switch (::morvane::testing::rerun_as_ordinary_user()) {                                  \
        case ::morvane::testing::AsUser::RunHere: break;                                     \
        case ::morvane::testing::AsUser::RanAsUser: return;                                  \
        case ::morvane::testing::AsUser::Unavailable:                                        \
            GTEST_SKIP() << "running as root, and setpriv cannot switch to the user nobody"; \
    }
