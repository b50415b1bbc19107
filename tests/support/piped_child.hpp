// A program started with its standard output on a pipe, for tests that read what it writes and
// kill it at chosen moments.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morvane::testing {

struct PipedChild {
    pid_t pid = -1;
    int out = -1;  // read end of the child's stdout
};

// `argv[0]` is the program's path. A pid of -1 when it could not be started.
inline PipedChild spawn_piped(std::vector<std::string> argv, char* const envp[]) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    // Another worker's child may hold a freshly written program open for a moment between its
    // fork and its exec.
    int rc = ETXTBSY;
    for (int attempt = 0; attempt < 100 && rc == ETXTBSY; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

}  // namespace morvane::testing
