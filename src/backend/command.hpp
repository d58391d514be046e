// Running one fixed command line through "/bin/bash" "-c". Blocks the calling thread until
// the command ends (call it from blocking work, never on an event loop). cmd, cmd_stdout and
// cmd_stderr never examine the exit status; cmd_run reports it beside both outputs.
//
// Every command ends within minutes on the board (a package install is the longest). One that
// is still running after kCommandDeadline is hung: it and everything it started (its own
// process group) are killed, and what it printed so far is its output. Waiting forever would
// keep a thread and the lock of its action (one install, one debug collection at a time) for
// good, and every later action of that kind would queue behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "backend/server_error.hpp"

namespace webserver::backend {

inline constexpr std::chrono::minutes kCommandDeadline{15};
// Captured output beyond this is read and dropped: a command that prints without end must not
// take the server's memory with it.
inline constexpr std::size_t kMaxCapture = 16 * 1024 * 1024;

// Makes the root file system writable: every change to the device's files begins with it.
inline constexpr std::string_view kRemountCommand = "mount -o rw,remount /dev/mmcblk0p1 /";

// Both outputs discarded.
Result<> cmd(std::string_view command_line);
// Standard output as text; invalid UTF-8 replaced by U+FFFD per maximal subpart.
Result<std::string> cmd_stdout(std::string_view command_line);
// Standard error as text, likewise.
Result<std::string> cmd_stderr(std::string_view command_line);

// How a command ended, and both its outputs (as text, like cmd_stdout and cmd_stderr; raw
// bytes from detail::run_shell).
struct CommandRun {
    int exit_status = 0;  // when it exited
    int signal = 0;       // the signal that ended it (a kill at the deadline too), else 0
    std::string out;
    std::string err;
    // Exited with status 0; a command killed by a signal never succeeded.
    bool succeeded() const noexcept { return signal == 0 && exit_status == 0; }
};

// For callers that must tell a command that failed from one that worked.
Result<CommandRun> cmd_run(std::string_view command_line);

namespace detail {

enum class Capture { None, Stdout, Stderr, Both };

// The runner behind cmd*, with the shell's path open so that a missing shell can be tested.
// The streams not captured come back empty.
Result<CommandRun> run_shell(const char* shell, std::string_view command_line, Capture capture,
                             std::chrono::milliseconds deadline = kCommandDeadline);

}  // namespace detail

}  // namespace webserver::backend
