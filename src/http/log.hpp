// The process logger: one line per record on standard error,
// "[<UTC RFC 3339> <LEVEL padded to 5> <target>] <message>".
#pragma once

#include <string_view>

namespace webserver::http::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Target of the program's own records and of the access log.
inline constexpr std::string_view kAppTarget = "webserver_zq417";
inline constexpr std::string_view kAccessTarget = "webserver_zq417::access";

// Environment: WEBSERVER_LOG (filter: a level, or "target=level" directives separated by
// commas, default "info") and WEBSERVER_LOG_STYLE ("auto", "always" or "never").
// Call before any thread logs.
void init_from_environment();
void init(std::string_view filter, std::string_view style);

bool enabled(std::string_view target, Level level) noexcept;
void write(std::string_view target, Level level, std::string_view message);

inline void info(std::string_view target, std::string_view m) { write(target, Level::Info, m); }
inline void error(std::string_view target, std::string_view m) { write(target, Level::Error, m); }

}  // namespace webserver::http::log
