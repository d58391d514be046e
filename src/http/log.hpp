// The process logger: one line per record on standard error,
// "[<UTC RFC 3339> <LEVEL padded to 5> <target>] <message>".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace webserver::http::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Target of the program's own records and of the access log.
inline constexpr std::string_view kAppTarget = "webserver_zq417";
inline constexpr std::string_view kAccessTarget = "webserver_zq417::access";

// Environment: WEBSERVER_LOG (filter: a level, or "target=level" directives separated by
// commas, default "info") and WEBSERVER_LOG_STYLE ("auto", "always" or "never").
void init_from_environment();
// Threads that log meanwhile see the old settings or the new, never a mix.
void init(std::string_view filter, std::string_view style);

bool enabled(std::string_view target, Level level) noexcept;
// Never throws: a record that cannot be written is dropped.
void write(std::string_view target, Level level, std::string_view message) noexcept;

// A record whose message `compose(out)` appends straight to the text being written, the
// line or the thread's batch: a message built piece by piece (the access line) is neither
// built apart nor copied. compose runs only when the record passes the filter.
using Compose = void (*)(std::string& out, const void* context);
void write(std::string_view target, Level level, Compose compose, const void* context) noexcept;
template <class F>
    requires std::is_invocable_v<const F&, std::string&>
void write_with(std::string_view target, Level level, const F& compose) noexcept {
    write(target, level, [](std::string& out, const void* f) { (*static_cast<const F*>(f))(out); }, &compose);
}

inline void info(std::string_view target, std::string_view m) { write(target, Level::Info, m); }
inline void error(std::string_view target, std::string_view m) { write(target, Level::Error, m); }

// Batching for a thread that runs an event loop. While a Batch lives, the records below a
// warning that its thread writes are kept in memory and go out together, one write(2) for
// many instead of one each. When the first record of a batch is kept, wake(batch) is called on
// that thread; it arranges for batch.flush() to run there soon (a worker: once it has handled
// the events at hand). A warning or an error goes out at once, behind what was kept; a large
// batch is written without waiting. The end of the Batch writes what is kept.
class Batch {
public:
    using Wake = std::function<void(Batch&)>;

    explicit Batch(Wake wake) noexcept;
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void flush() noexcept;

private:
    friend void write(std::string_view, Level, Compose, const void*) noexcept;
    void keep(std::string_view target, Level level, Compose compose, const void* context, bool colors);

    Wake wake_;
    std::string text_;
    Batch* outer_;  // the thread's batch before this one
};

}  // namespace webserver::http::log
