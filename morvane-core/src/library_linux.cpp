// Linux: running the unpacking tools, the tar and msi programs, the install folders, the claims
// on work in progress.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "library.hpp"
#include "unicode.hpp"

extern char** environ;

namespace morvane {

namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

// The program a bare name stands for, found on PATH as the shell would; empty with the error
// number when there is none.
std::string find_program(const fs::path& program, int& error) {
    if (program.has_parent_path()) return program.native();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    error = ENOENT;
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program.native();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        start = end + 1;
    }
    return {};
}

// Starts one step with the given standard streams; a bare program name is looked up on PATH.
// The tool is given the parent-death signal, so it ends with this program instead of running on
// as an orphan when the program is killed; the signal follows the starting thread, which waits
// for the tool before it can end. The result is 0 or the error number.
int spawn_step(const ToolStep& step, const fs::path& working_folder, int in, int out, int err, pid_t& pid) {
    // Everything that allocates is done before the fork: the child may only make system calls.
    int error = 0;
    const std::string program = find_program(step.program, error);
    if (program.empty()) return error;
    std::vector<std::string> argv_text;
    argv_text.push_back(step.program.native());
    argv_text.insert(argv_text.end(), step.args.begin(), step.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* folder = working_folder.empty() ? nullptr : working_folder.c_str();

    Fd report_read, report_write;  // the child's error number when it cannot start the tool
    if (!make_pipe(report_read, report_write)) return errno;
    sigset_t all, old, none;
    sigfillset(&all);
    sigemptyset(&none);
    // No handler of this program may run in the child between the fork and the exec.
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        int failure = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            (folder && ::chdir(folder) != 0)) {
            failure = errno;
        } else {
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program.c_str(), argv.data(), environ);
            failure = errno;
        }
        (void)!::write(report_write.fd, &failure, sizeof failure);
        ::_exit(127);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return fork_error;
    report_write.reset();
    int failure = 0;
    ssize_t n;
    while ((n = ::read(report_read.fd, &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (n == sizeof failure) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return failure != 0 ? failure : ECHILD;
    }
    pid = child;
    return 0;
}

LibraryError io_error(const fs::path& path, int error) {
    return LibraryError::io(path_text(path), std::strerror(error));
}

Status<LibraryError> tidy_entry(const fs::path& path, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Err{io_error(path, errno)};
    const bool foreign = st.st_uid != uid || st.st_gid != gid;
    if (S_ISLNK(st.st_mode)) {
        if (foreign && ::lchown(path.c_str(), uid, gid) != 0) return Err{io_error(path, errno)};
        return ok_unit;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return Err{io_error(path, errno)};
        return ok_unit;
    }
    if (foreign && ::lchown(path.c_str(), uid, gid) != 0) return Err{io_error(path, errno)};
    const mode_t old_mode = st.st_mode & 07777;
    mode_t mode = old_mode & ~mode_t(S_ISUID | S_ISGID);
    if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
    // A change of owner may already have cleared the bits; setting the mode again costs nothing.
    if ((mode != old_mode || foreign) && ::chmod(path.c_str(), mode) != 0) return Err{io_error(path, errno)};
    if (!S_ISDIR(st.st_mode)) return ok_unit;

    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    if (ec) return Err{LibraryError::io(path_text(path), ec.message())};
    for (const auto& entry : entries)
        if (auto tidied = tidy_entry(entry, uid, gid); !tidied) return tidied;
    return ok_unit;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Result<std::string, LibraryError> run_tool_output(std::string_view label, const ToolCommand& command) {
    if (command.steps.empty()) return std::string();
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Fd err_read, err_write;
    if (null_in.fd < 0 || null_out.fd < 0 || !make_pipe(err_read, err_write)) {
        return Err{LibraryError::extract(std::string(label), std::strerror(errno))};
    }

    std::vector<pid_t> started;
    int start_error = 0;
    Fd prev_read;  // the previous step's output, read by the next step
    for (size_t i = 0; i < command.steps.size(); ++i) {
        bool last = i + 1 == command.steps.size();
        Fd next_read, next_write;
        if (!last && !make_pipe(next_read, next_write)) {
            start_error = errno;
            break;
        }
        int in = i == 0 ? null_in.fd : prev_read.fd;
        int out = last ? null_out.fd : next_write.fd;
        pid_t pid = 0;
        int rc = spawn_step(command.steps[i], command.working_folder, in, out, err_write.fd, pid);
        if (rc != 0) {
            start_error = rc;
            break;
        }
        started.push_back(pid);
        prev_read.reset();
        prev_read.fd = next_read.fd;
        next_read.fd = -1;
    }
    prev_read.reset();
    err_write.reset();

    if (start_error != 0) {
        // The steps already running would wait forever for a partner that never came.
        for (pid_t pid : started) ::kill(pid, SIGKILL);
    }
    std::string err_text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err_read.fd, buf, sizeof buf);
        if (n > 0) {
            err_text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int failed_code = 0;
    for (pid_t pid : started) {
        int code = wait_exit(pid);
        if (code != 0 && failed_code == 0) failed_code = code;
    }
    if (start_error != 0) return Err{LibraryError::extract(std::string(label), std::strerror(start_error))};
    // Error output is shown as text; bytes that are not UTF-8 become U+FFFD.
    if (failed_code != 0)
        return Err{
            LibraryError::extract(std::string(label), std::string(trim_unicode_space(valid_utf8(err_text))))};
    return err_text;
}

Status<LibraryError> tidy_unpacked(const fs::path& folder) {
    return tidy_entry(folder, ::geteuid(), ::getegid());
}

fs::path tar_program() {
    return "bsdtar";
}

ToolCommand msi_command(const fs::path& source, const fs::path& staging) {
    return msiextract_command(source, staging);
}

// Probing a version resource needs PowerShell, which this platform does not have.
std::optional<AgentVersion> run_version_query(const std::string&) {
    return std::nullopt;
}

std::vector<fs::path> installed_candidate_paths() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    return linux_install_candidates(env("XDG_DATA_HOME"), env("HOME"));
}

WorkClaim::WorkClaim(WorkClaim&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_path(std::move(other.m_path)) {}

WorkClaim::~WorkClaim() {
    if (m_handle >= 0) ::close(int(m_handle));  // also releases the lock
}

bool WorkClaim::still_there() const {
    struct stat st {};
    return ::fstat(int(m_handle), &st) == 0 && st.st_nlink > 0;
}

// A lock on the file or folder itself: the system drops it when this program ends, however it ends.
std::optional<WorkClaim> claim_work(const fs::path& path, ClaimWait wait) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | (wait == ClaimWait::NoWait ? LOCK_NB : 0))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    WorkClaim claim;
    claim.m_handle = fd;
    claim.m_path = path;
    return claim;
}

}  // namespace morvane
