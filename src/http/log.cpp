#include "http/log.hpp"

#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.hpp"

namespace webserver::http::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (const auto& [name, level] : kNames)
        if (iequals(name, s)) return level;
    return std::nullopt;
}

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// Longest matching target prefix wins; a record below every directive is dropped.
struct Filter {
    std::vector<Directive> directives{{"", Level::Info}};

    Level level_for(std::string_view target) const {
        const Directive* best = nullptr;
        for (const auto& d : directives)
            if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size()))
                best = &d;
        return best ? best->level : Level::Off;
    }
};

Filter parse_filter(std::string_view text) {
    Filter f;
    f.directives.clear();
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is either a level for everything or a target at full verbosity.
            if (auto level = parse_level(item))
                f.directives.push_back({"", *level});
            else
                f.directives.push_back({std::string(item), Level::Trace});
        } else if (auto level = parse_level(item.substr(eq + 1))) {
            f.directives.push_back({std::string(item.substr(0, eq)), *level});
        }
    }
    return f;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::off;
}

// The level name upper-case and padded to five characters: "INFO ", "WARN ", "ERROR".
std::string_view level_name(spdlog::level::level_enum level) noexcept {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    default: return "ERROR";
    }
}

void append(spdlog::memory_buf_t& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

// "[2026-01-31T12:00:00Z ", the part of a line that changes once a second. Each thread keeps
// its own, so no lock is taken.
class Stamp {
public:
    std::string_view at(spdlog::log_clock::time_point time) {
        auto second = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
        if (second != second_) {
            std::time_t t = static_cast<std::time_t>(second);
            std::tm tm{};
            gmtime_r(&t, &tm);
            int n = std::snprintf(text_, sizeof text_, "[%04d-%02d-%02dT%02d:%02d:%02dZ ",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec);
            size_ = n > 0 ? std::min(std::size_t(n), sizeof text_ - 1) : 0;
            second_ = second;
        }
        return {text_, size_};
    }

private:
    std::int64_t second_ = std::numeric_limits<std::int64_t>::min();
    char text_[48] = {};
    std::size_t size_ = 0;
};

class StderrSink;

struct State {
    Filter filter;
    spdlog::sink_ptr sink;
    // The sink, for records written into a thread's batch without spdlog. Every sink made is
    // kept (init() runs a few times at most), so a worker never meets a freed one.
    std::atomic<const StderrSink*> stderr_sink{nullptr};
    std::vector<spdlog::sink_ptr> made;
    std::mutex mutex;  // guards loggers
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    unsigned generation = 1;  // bumped by init(), so per-thread caches notice
};

State& state() {
    static State s;
    return s;
}

void write_all(const char* data, std::size_t left) noexcept {
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report it
        data += n;
        left -= std::size_t(n);
    }
}

// Records a thread keeps until its owner flushes them; see hold_records().
class Held {
public:
    // A batch never outgrows one atomic pipe write: records of other threads then still
    // cannot land inside one of its lines.
    static constexpr std::size_t kMaxBatch = PIPE_BUF;

    Held(void (*wake)(void*), void* context) : wake_(wake), context_(context) {}

    void keep(const char* data, std::size_t size) {
        try {
            keep_with(size, [&](std::string& out) { out.append(data, size); });
        } catch (...) {
            flush();
            write_all(data, size);
        }
    }

    // Formats a record of at most `bound` bytes straight into the batch.
    template <class Format>
    void keep_with(std::size_t bound, Format&& format) {
        if (!text_.empty() && text_.size() + bound > kMaxBatch) flush();
        bool first = text_.empty();
        const std::size_t at = text_.size();
        try {
            format(text_);
        } catch (...) {
            text_.resize(at);  // no half record
            throw;
        }
        if (text_.size() >= kMaxBatch) return flush();
        if (!first) return;
        try {
            wake_(context_);
        } catch (...) {
            flush();  // no flush could be arranged: nothing may wait for one
        }
    }

    void flush() noexcept {
        write_all(text_.data(), text_.size());
        text_.clear();
    }

private:
    void (*wake_)(void*);
    void* context_;
    std::string text_;
};

thread_local std::unique_ptr<Held> t_held;

Held* held_here() noexcept { return t_held.get(); }

// "[<time> <LEVEL> <target>] <message>\n", written out by hand: every request logs a line,
// and spdlog's pattern formatter costs several times as much.
// `put` appends a piece of text to wherever the record goes.
template <class Put>
void format_record(Put&& put, spdlog::log_clock::time_point time, spdlog::level::level_enum level,
                   std::string_view target, std::string_view message, bool colors) {
    // Same colours as spdlog's console sink, on the level name only.
    static constexpr std::array<std::string_view, spdlog::level::n_levels> kColors{
        "\033[37m",         "\033[36m",         "\033[32m",        "\033[33m\033[1m",
        "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
    thread_local Stamp stamp;
    put(stamp.at(time));
    if (colors) put(kColors[static_cast<std::size_t>(level)]);
    put(level_name(level));
    if (colors) put("\033[m");
    put(" ");
    put(target);
    put("] ");
    put(message);
    put("\n");
}

// The most a record of that target and message takes.
std::size_t record_bound(std::string_view target, std::string_view message) noexcept {
    return 64 + target.size() + message.size();
}

// Standard error, one write(2) per record, formatted on the calling thread: the workers share
// no lock (the stock console sink serialises them on one mutex and flushes through stdio), and
// concurrent records still never interleave within a line.
class StderrSink final : public spdlog::sinks::sink {
public:
    explicit StderrSink(bool colors) : colors_(colors) {}

    void log(const spdlog::details::log_msg& msg) override {
        thread_local spdlog::memory_buf_t line;
        line.clear();
        format_record([](std::string_view s) { append(line, s); }, msg.time, msg.level,
                      {msg.logger_name.data(), msg.logger_name.size()},
                      {msg.payload.data(), msg.payload.size()}, colors_);
        if (Held* held = held_here()) {
            // Warnings and errors go out at once, behind what was held: a crash that may
            // follow one must not take it along.
            if (msg.level < spdlog::level::warn) return held->keep(line.data(), line.size());
            held->flush();
        }
        write_all(line.data(), line.size());
    }

    void flush() override {}
    // The format is fixed.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool colors() const noexcept { return colors_; }

private:
    bool colors_;
};

std::shared_ptr<StderrSink> make_sink(spdlog::color_mode mode) {
    bool colors = mode == spdlog::color_mode::always ||
                  (mode == spdlog::color_mode::automatic &&
                   spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal());
    return std::make_shared<StderrSink>(colors);
}

void set_sink(State& s, std::shared_ptr<StderrSink> sink) {
    s.made.push_back(sink);
    s.stderr_sink = sink.get();
    s.sink = std::move(sink);
}

spdlog::logger& logger_for(std::string_view target) {
    // Every request logs through the same one or two targets: skip the shared map then.
    thread_local std::string last_target;
    thread_local std::shared_ptr<spdlog::logger> last_logger;
    thread_local unsigned last_generation = 0;
    State& s = state();
    if (last_logger && last_generation == s.generation && last_target == target)
        return *last_logger;
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(std::string(target));
    if (it == s.loggers.end()) {
        if (!s.sink) set_sink(s, make_sink(spdlog::color_mode::automatic));
        auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
        l->set_level(spdlog::level::trace);  // the filter decides before we get here
        l->flush_on(spdlog::level::trace);
        it = s.loggers.emplace(std::string(target), std::move(l)).first;
    }
    last_target = target;
    last_logger = it->second;
    last_generation = s.generation;
    return *it->second;
}

}  // namespace

void init_from_environment() {
    const char* filter = std::getenv("WEBSERVER_LOG");
    const char* style = std::getenv("WEBSERVER_LOG_STYLE");
    init(filter ? filter : "info", style ? style : "auto");
}

void init(std::string_view filter, std::string_view st) {
    State& s = state();
    s.filter = parse_filter(filter);
    auto mode = st == "always" ? spdlog::color_mode::always
              : st == "never"  ? spdlog::color_mode::never
                               : spdlog::color_mode::automatic;
    std::lock_guard lock(s.mutex);
    set_sink(s, make_sink(mode));
    s.loggers.clear();
    ++s.generation;
}

void hold_records(void (*wake)(void*), void* context) noexcept {
    release_records();
    try {
        t_held = std::make_unique<Held>(wake, context);
    } catch (...) {
        // Without memory for it, records are simply written one by one.
    }
}

void flush_held() noexcept {
    if (t_held) t_held->flush();
}

void release_records() noexcept {
    if (!t_held) return;
    t_held->flush();
    t_held.reset();
}

bool enabled(std::string_view target, Level level) noexcept {
    Level threshold = state().filter.level_for(target);
    return threshold != Level::Off && level != Level::Off && level >= threshold;
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    // A worker loop's records below a warning go straight into its batch, formatted as the
    // sink would: the access log writes one per request.
    if (level < Level::Warn) {
        if (Held* held = held_here()) {
            if (const StderrSink* sink = state().stderr_sink.load(std::memory_order_acquire)) {
                try {
                    held->keep_with(record_bound(target, message), [&](std::string& out) {
                        format_record([&out](std::string_view s) { out.append(s); },
                                      spdlog::log_clock::now(), to_spdlog(level), target, message,
                                      sink->colors());
                    });
                } catch (...) {
                    // Logging must never take a request down.
                }
                return;
            }
        }
    }
    try {
        logger_for(target).log(to_spdlog(level), message);
    } catch (...) {
        // Logging must never take a request down.
    }
}

}  // namespace webserver::http::log
