// Running one fixed command line through "/bin/bash" "-c". Blocks the calling worker until
// the command ends; its exit status is never examined.
#pragma once

#include <string>
#include <string_view>

#include "backend/server_error.hpp"

namespace webserver::backend {

// Both outputs discarded.
Result<> cmd(std::string_view command_line);
// Standard output as text; invalid UTF-8 replaced by U+FFFD per maximal subpart.
Result<std::string> cmd_stdout(std::string_view command_line);
// Standard error as text, likewise.
Result<std::string> cmd_stderr(std::string_view command_line);

// Valid UTF-8 unchanged; each maximal invalid subpart becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

namespace detail {

enum class Capture { None, Stdout, Stderr };

// The runner behind cmd*, with the shell's path open so that a missing shell can be tested.
// Returns the captured stream as raw bytes (empty for Capture::None).
Result<std::string> run_shell(const char* shell, std::string_view command_line, Capture capture);

}  // namespace detail

}  // namespace webserver::backend
