// The process table of Linux, read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "error.hpp"
#include "procs.hpp"

namespace morvane {

namespace {

// Reads a small /proc file in one go; /proc files report size 0, so no stat.
ssize_t read_small(int dir_fd, const char* name, char* buf, size_t size) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    while (static_cast<size_t>(total) < size) {
        const ssize_t n = ::read(fd, buf + total, size - static_cast<size_t>(total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    return total;
}

// Fills name and parent from /proc/N/stat; false for a process that has ended or a zombie.
bool read_stat(int dir_fd, ProcessInfo& info) {
    char buf[1024];
    const ssize_t n = read_small(dir_fd, "stat", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The name sits in parentheses and may itself hold ")" or spaces: the last ")" ends it.
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close + 4 > buf + n) return false;
    info.name = valid_utf8(std::string_view(open + 1, static_cast<size_t>(close - open - 1)));
    const char state = close[2];
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    char* end = nullptr;
    info.parent = static_cast<uint32_t>(std::strtoul(close + 4, &end, 10));
    return true;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    out.reserve(512);
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name, &end, 10);
        if (*end != '\0' || pid > UINT32_MAX) continue;
        const int dir_fd = ::openat(::dirfd(proc), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) continue;
        ProcessInfo info;
        info.pid = static_cast<uint32_t>(pid);
        if (read_stat(dir_fd, info)) {
            char target[4096];
            const ssize_t len = ::readlinkat(dir_fd, "exe", target, sizeof target);
            if (len > 0 && static_cast<size_t>(len) < sizeof target) {
                info.exe = std::filesystem::path(std::string(target, static_cast<size_t>(len)));
                // The kernel keeps only 15 bytes of the name; the executable's file name
                // gives the rest when it starts the same way.
                if (info.name.size() == 15) {
                    std::string file = info.exe->filename().string();
                    if (file.size() > 15 && file.compare(0, 15, info.name) == 0) info.name = valid_utf8(file);
                }
            }
            out.push_back(std::move(info));
        }
        ::close(dir_fd);
    }
    ::closedir(proc);
    return out;
}

void wait_for_any_exit(const std::vector<uint32_t>& pids, std::chrono::milliseconds timeout) {
    // A process descriptor becomes readable when its process ends.
    std::vector<pollfd> fds;
    bool watched = true;
    for (uint32_t pid : pids) {
        const long fd = pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)
                            ? -1
                            : ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd >= 0) {
            fds.push_back(pollfd{static_cast<int>(fd), POLLIN, 0});
        } else if (errno == ESRCH) {
            watched = false;  // already gone: the next check sees it at once
            timeout = std::chrono::milliseconds(0);
        } else {
            watched = false;  // a kernel without process descriptors: a plain sleep
        }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    if (watched && !fds.empty()) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            if (n > 0) break;
            if (n < 0 && errno != EINTR) {
                std::this_thread::sleep_until(until);
                break;
            }
        }
    } else {
        std::this_thread::sleep_until(until);
    }
    for (const auto& p : fds) ::close(p.fd);
}

bool process_running(uint32_t pid) {
    if (pid == 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    ProcessInfo info;
    const bool running = read_stat(dir_fd, info);
    ::close(dir_fd);
    return running;
}

uint32_t current_process_id() {
    return static_cast<uint32_t>(::getpid());
}

void kill_process(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace morvane
