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

// Batching for a thread that runs an event loop: records it writes are kept in memory and
// go out together, one write(2) for many instead of one each. `wake(context)` is called on
// that thread when the first record is kept; the caller then arranges for flush_held() to
// run soon (a worker once it has handled the events at hand). A large batch is written at
// once without waiting. release_records() writes what is kept and ends the batching.
void hold_records(void (*wake)(void* context), void* context) noexcept;
void flush_held() noexcept;
void release_records() noexcept;

inline void info(std::string_view target, std::string_view m) { write(target, Level::Info, m); }
inline void error(std::string_view target, std::string_view m) { write(target, Level::Error, m); }

}  // namespace webserver::http::log
