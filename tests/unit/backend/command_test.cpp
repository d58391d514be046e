/*
 * Runs real shell commands through cmd(), cmd_stdout(), cmd_stderr(), cmd_run() and
 * detail::run_shell(), and compares the captured text and the way each command ended. The tables
 * give one line to several of these functions, so a line runs more than once and must not depend
 * on an earlier run. Other tests first change this process (environment, an open descriptor,
 * signal handling) to see what a child inherits, or pass a short deadline or a shell path that
 * does not exist.
 */
#include "backend/command.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace webserver::backend {
namespace {

TEST(Command, DateIsOneLineWithItsNewline) {
    auto out = cmd_stdout("date");
    ASSERT_TRUE(out.ok()) << out.error().diagnostic();
    ASSERT_FALSE(out.value().empty());
    EXPECT_EQ(out.value().back(), '\n');
    // The first newline is also the last character, so there is exactly one.
    EXPECT_EQ(out.value().find('\n'), out.value().size() - 1);
}

// `out` is what cmd_stdout() must return and `err` what cmd_stderr() must return, each from its
// own run of `line`.
struct RoutingRow {
    const char* line;
    const char* out;
    const char* err;
};

// Bytes that are not UTF-8 are expected back as U+FFFD (EF BF BD): one for a lone FF, and one for
// a C3 cut off by the end of the output.
TEST(Command, EachOperationReturnsItsOwnStream) {
    const RoutingRow rows[] = {
        {"printf out", "out", ""},
        {"printf err >&2", "", "err"},
        {"printf out; printf err >&2", "out", "err"},
        {"printf err >&2; printf out", "out", "err"},
        {"true", "", ""},
        {"echo one; echo two", "one\ntwo\n", ""},
        // The exit status is never examined; what was written before the end comes back.
        {"printf before; exit 3", "before", ""},
        {"printf before; kill -KILL $$", "before", ""},
        // Standard input is the null device.
        {"cat", "", ""},
        {"read -r line; echo \"read=$?\"", "read=1\n", ""},
        {"printf 'ok\\xffok'", "ok\xEF\xBF\xBDok", ""},
        {"printf 'bad\\xc3' >&2", "", "bad\xEF\xBF\xBD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Holds for the rows that exit with 3 or die by SIGKILL too: ok() tells that the command
        // could be run, not that it succeeded.
        EXPECT_TRUE(cmd(row.line).ok());
        auto out = cmd_stdout(row.line);
        ASSERT_TRUE(out.ok()) << out.error().diagnostic();
        EXPECT_EQ(out.value(), row.out);
        auto err = cmd_stderr(row.line);
        ASSERT_TRUE(err.ok()) << err.error().diagnostic();
        EXPECT_EQ(err.value(), row.err);
    }
}

// When `signal` is set, `exit_status` is 0, so the status alone cannot tell a killed command from
// a successful one.
struct RunRow {
    const char* line;
    int exit_status;
    int signal;
    const char* out;
    const char* err;
    bool succeeded;
};

TEST(Command, RunReportsHowTheCommandEndedBesideBothOutputs) {
    // The escapes here are single, so the raw newline and C3 byte stand in the command line
    // itself; in the table above, the shell's printf makes such bytes. $$ is the shell's own pid,
    // so kill ends the command by a signal.
    const RunRow rows[] = {
        {"printf out; printf err >&2", 0, 0, "out", "err", true},
        {"printf out; printf 'no such thing\n' >&2; exit 3", 3, 0, "out", "no such thing\n", false},
        {"exit 1", 1, 0, "", "", false},
        {"printf 'bad\xc3' >&2; exit 255", 255, 0, "", "bad\xEF\xBF\xBD", false},
        // Killed: no exit status, and never a success.
        {"printf before; kill -KILL $$", 0, SIGKILL, "before", "", false},
        {"printf err >&2; kill -TERM $$", 0, SIGTERM, "", "err", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto r = cmd_run(row.line);
        ASSERT_TRUE(r.ok()) << r.error().diagnostic();
        EXPECT_EQ(r.value().exit_status, row.exit_status);
        EXPECT_EQ(r.value().signal, row.signal);
        EXPECT_EQ(r.value().out, row.out);
        EXPECT_EQ(r.value().err, row.err);
        EXPECT_EQ(r.value().succeeded(), row.succeeded);
    }
}

TEST(Command, RunsInTheServersEnvironmentAndDirectory) {
    ASSERT_EQ(::setenv("WEBSERVER_COMMAND_TEST", "from parent", 1), 0);
    auto env = cmd_stdout("printf %s \"$WEBSERVER_COMMAND_TEST\"");
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env.value(), "from parent");
    ::unsetenv("WEBSERVER_COMMAND_TEST");

    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // -P prints the path with symlinks resolved, as getcwd() returns it, whatever PWD says.
    auto pwd = cmd_stdout("pwd -P");
    ASSERT_TRUE(pwd.ok());
    EXPECT_EQ(pwd.value(), std::string(cwd) + "\n");
}

// Both pipes fill long before 4 MiB: whichever stream the child writes first, the runner
// must keep reading the other.
TEST(Command, DrainsMegabytesOnBothStreamsWithoutDeadlock) {
    // 4 << 20 is 4194304, the count written out in both lines below; they must change together.
    constexpr std::size_t kSize = 4 << 20;
    const char* lines[] = {
        "head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o",
        "head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        auto out = cmd_stdout(line);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value(), std::string(kSize, 'o'));
        auto err = cmd_stderr(line);
        ASSERT_TRUE(err.ok());
        EXPECT_EQ(err.value(), std::string(kSize, 'e'));
        auto both = cmd_run(line);
        ASSERT_TRUE(both.ok());
        EXPECT_EQ(both.value().out, std::string(kSize, 'o'));
        EXPECT_EQ(both.value().err, std::string(kSize, 'e'));
        // cmd() hands back no output, yet the 8 MiB the line writes must not stall it.
        EXPECT_TRUE(cmd(line).ok());
    }
}

TEST(Command, ChildGetsOnlyItsThreeStandardStreams) {
    int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec, like a socket left open
    // The child has its own 0, 1 and 2, so only a higher number can show a leak.
    ASSERT_GE(fd, 3);
    // [ is a bash builtin, so /proc/self is the shell itself.
    std::string line = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo closed";
    auto out = cmd_stdout(line);
    ::close(fd);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), "closed\n");

    auto in = cmd_stdout("readlink /proc/self/fd/0");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in.value(), "/dev/null\n");
}

// A server ignores SIGPIPE and blocks its stop signals in worker threads; a pipeline in the
// shell must still see the defaults.
TEST(Command, ChildStartsWithDefaultSignals) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t block, old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGTERM);
    ::sigaddset(&block, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    // By default SIGPIPE ends yes silently once head has left. Were the signal still ignored, the
    // write would fail with EPIPE and yes would print an error.
    auto pipe_err = cmd_stderr("yes | head -c 1 >/dev/null");
    // grep reads its own mask, inherited from the shell; all zeros means that no signal is
    // blocked.
    auto blocked = cmd_stdout("grep SigBlk /proc/self/status");

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    // Checked only after the mask and the SIGPIPE action are put back: a failing ASSERT leaves the
    // test at once and would pass the changed state on to later tests.
    ASSERT_TRUE(pipe_err.ok());
    EXPECT_EQ(pipe_err.value(), "");  // no "Broken pipe" from yes
    ASSERT_TRUE(blocked.ok());
    EXPECT_EQ(blocked.value(), "SigBlk:\t0000000000000000\n");
}

TEST(Command, HungCommandIsKilledWithWhatItStartedAtTheDeadline) {
    // The shell reports its group, starts a child that would outlive it, and hangs.
    auto r = detail::run_shell("/bin/bash", "echo $$; echo started; sleep 300 & wait",
                               detail::Capture::Stdout, std::chrono::milliseconds(300));
    ASSERT_TRUE(r.ok());
    const std::string out = r.value().out;
    EXPECT_NE(out.find("started\n"), std::string::npos);  // what it printed is kept
    EXPECT_EQ(r.value().signal, SIGKILL);                  // and it did not succeed
    // atol() stops at the newline, so this is the number from the first echo.
    pid_t group = static_cast<pid_t>(std::atol(out.c_str()));
    // kill() reads 0 and -1 as the caller's own group and every process, so the probe below needs
    // a real group id.
    ASSERT_GT(group, 1);
    // Nothing of the group is left behind, the background sleep included (once its new
    // parent has reaped it).
    bool gone = false;
    // Up to 200 tries 10 ms apart, about two seconds. Signal 0 only probes, and ESRCH means the
    // group has no process left; a zombie not yet reaped still counts as one.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(-group, 0) == -1 && errno == ESRCH;
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

TEST(Command, CommandThatEndsInTimeIsNotTouched) {
    // The sleep takes 50 ms of a 5000 ms deadline, so a kill here would mean the deadline fired
    // early.
    auto r = detail::run_shell("/bin/bash", "sleep 0.05; echo done", detail::Capture::Stdout,
                               std::chrono::milliseconds(5000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().out, "done\n");
    EXPECT_TRUE(r.value().succeeded());
}

TEST(Command, MissingShellIsAnIoError) {
    using detail::Capture;
    // The error must be the same whether or not there are pipes to read from.
    for (Capture capture : {Capture::None, Capture::Stdout, Capture::Stderr, Capture::Both}) {
        SCOPED_TRACE(static_cast<int>(capture));
        auto result = detail::run_shell("/nonexistent/bin/bash", "echo hi", capture);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ServerError::Kind::IOError);
        EXPECT_EQ(result.error().cause().value(), ENOENT);

        // The response carries only a general text; the ENOENT checked above does not appear in
        // it.
        http::Response response = result.error().to_response();
        EXPECT_EQ(response.status(), 500);
        EXPECT_EQ(response.text(), "IO error.");
    }
}

}  // namespace
}  // namespace webserver::backend
