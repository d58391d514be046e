#include "backend/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "util/file.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace webserver::backend {

namespace {

using util::UniqueFd;

std::error_code os_error(int code) { return {code, std::system_category()}; }

// A close-on-exec pipe whose ends are never 0, 1 or 2, so that the child's dup2 onto its
// standard streams cannot clobber one end with the other even when the server's own
// standard streams are closed.
std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    UniqueFd ends[2]{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (auto& end : ends) {
        if (end.get() > 2) continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return os_error(errno);
        end = UniqueFd(moved);
    }
    read_end = std::move(ends[0]);
    write_end = std::move(ends[1]);
    return {};
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int out_fd, int err_fd) {
        if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1)) return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2)) return rc;
        // Sockets opened without close-on-exec (listeners, client connections) must not
        // outlive a request inside a long-running child.
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;

        // The server blocks and ignores signals for its own handling (SIGPIPE, SIGTERM...);
        // the shell starts with the defaults, as from a login.
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
        if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
        // A group of its own, so that a command past its deadline is ended with everything
        // it started.
        if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
        return ::posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

using Clock = std::chrono::steady_clock;

// After the group was killed, how long a descendant that left it may keep the pipes open.
constexpr std::chrono::seconds kAfterKill{2};

int poll_timeout(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 60'000));
}

// Reads both pipes until the child has closed them, never letting one fill up while the
// other is waited on. Keeps the bytes of the streams in `keep` (0 stdout, 1 stderr) in
// `kept`, up to kMaxCapture each; the rest is read and dropped. Past the deadline the child's
// process group is killed.
std::error_code drain(pid_t pid, UniqueFd& out, UniqueFd& err, const std::array<bool, 2>& keep,
                      std::array<std::string*, 2> kept, std::chrono::milliseconds limit) {
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    std::array<char, 64 * 1024> buf;
    int open = 2;
    auto deadline = Clock::now() + limit;
    bool killed = false;
    while (open > 0) {
        int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (ready == 0 && Clock::now() >= deadline) {
            // Something outside the group holds the pipes: stop waiting for it.
            if (killed) return {};
            ::kill(-pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + kAfterKill;
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                if (keep[i] && kept[i]->size() < kMaxCapture) {
                    try {
                        kept[i]->append(buf.data(), static_cast<std::size_t>(n));
                    } catch (const std::bad_alloc&) {
                        return os_error(ENOMEM);
                    }
                }
            } else if (n == 0) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                return os_error(errno);
            }
        }
    }
    return {};
}

// The child's wait status.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

namespace detail {

Result<CommandRun> run_shell(const char* shell, std::string_view command_line, Capture capture,
                             std::chrono::milliseconds deadline) {
    UniqueFd out_read, out_write, err_read, err_write;
    if (auto ec = make_pipe(out_read, out_write)) return ServerError::io(ec);
    if (auto ec = make_pipe(err_read, err_write)) return ServerError::io(ec);

    SpawnSetup setup;
    if (int rc = setup.prepare(out_write.get(), err_write.get())) return ServerError::io(os_error(rc));

    std::string line(command_line);
    char dash_c[] = "-c";
    std::string shell_arg(shell);
    char* argv[] = {shell_arg.data(), dash_c, line.data(), nullptr};

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, shell, setup.actions(), setup.attr(), argv, environ))
        return ServerError::io(os_error(rc));

    // Only the child may hold the write ends, or the reads below never see end of file.
    out_write = UniqueFd();
    err_write = UniqueFd();

    CommandRun run;
    const std::array<bool, 2> keep{capture == Capture::Stdout || capture == Capture::Both,
                                   capture == Capture::Stderr || capture == Capture::Both};
    std::error_code ec = drain(pid, out_read, err_read, keep, {&run.out, &run.err}, deadline);
    // On a failed read the child may still be writing: closing the pipes ends that with
    // SIGPIPE instead of blocking it for good.
    out_read = UniqueFd();
    err_read = UniqueFd();
    if (ec) ::kill(-pid, SIGKILL);
    const int status = reap(pid);
    if (ec) return ServerError::io(ec);
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    } else {
        run.exit_status = WEXITSTATUS(status);
    }
    return run;
}

}  // namespace detail

Result<> cmd(std::string_view command_line) {
    auto r = detail::run_shell("/bin/bash", command_line, detail::Capture::None);
    if (!r) return r.error();
    return {};
}

Result<std::string> cmd_stdout(std::string_view command_line) {
    auto r = detail::run_shell("/bin/bash", command_line, detail::Capture::Stdout);
    if (!r) return r.error();
    return util::utf8::lossy(r.value().out);
}

Result<std::string> cmd_stderr(std::string_view command_line) {
    auto r = detail::run_shell("/bin/bash", command_line, detail::Capture::Stderr);
    if (!r) return r.error();
    return util::utf8::lossy(r.value().err);
}

Result<CommandRun> cmd_run(std::string_view command_line) {
    auto r = detail::run_shell("/bin/bash", command_line, detail::Capture::Both);
    if (!r) return r.error();
    CommandRun& run = r.value();
    run.out = util::utf8::lossy(run.out);
    run.err = util::utf8::lossy(run.err);
    return std::move(run);
}

}  // namespace webserver::backend
