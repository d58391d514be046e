#include "http/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// Standard error is a terminal that shows colours: COLORTERM is set, or TERM names a
// terminal type known to.
bool colour_terminal() {
    if (::isatty(STDERR_FILENO) == 0) return false;
    if (std::getenv("COLORTERM") != nullptr) return true;
    const char* term = std::getenv("TERM");
    if (term == nullptr) return false;
    static constexpr const char* kTerms[] = {"ansi",  "color", "console", "cygwin", "gnome",
                                             "konsole", "kterm", "linux", "msys", "putty",
                                             "rxvt",  "screen", "vt100", "xterm", "alacritty",
                                             "vt102"};
    return std::any_of(std::begin(kTerms), std::end(kTerms),
                       [term](const char* t) { return std::strstr(term, t) != nullptr; });
}

struct Settings {
    Filter filter;
    bool colours = false;
};

// init() publishes new settings; those published before are kept (init runs a few times at
// most), so a thread still reading one never meets it freed.
class Published {
public:
    const Settings& current() noexcept {
        if (const Settings* s = current_.load(std::memory_order_acquire)) return *s;
        static const Settings kDefault{Filter{}, colour_terminal()};
        return kDefault;
    }

    void publish(Settings settings) {
        auto made = std::make_unique<const Settings>(std::move(settings));
        std::lock_guard lock(mutex_);
        current_.store(made.get(), std::memory_order_release);
        kept_.push_back(std::move(made));
    }

private:
    std::atomic<const Settings*> current_{nullptr};
    std::mutex mutex_;
    std::vector<std::unique_ptr<const Settings>> kept_;
};

Published& published() {
    static Published p;
    return p;
}

bool passes(const Filter& filter, std::string_view target, Level level) noexcept {
    const Level threshold = filter.level_for(target);
    return threshold != Level::Off && level != Level::Off && level >= threshold;
}

// The level name upper-case and padded to five characters: "INFO ", "WARN ", "ERROR".
std::string_view level_name(Level level) noexcept {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO ";
    case Level::Warn: return "WARN ";
    default: return "ERROR";
    }
}

// The ANSI colour of the level name.
std::string_view level_colour(Level level) noexcept {
    switch (level) {
    case Level::Trace: return "\033[37m";
    case Level::Debug: return "\033[36m";
    case Level::Info: return "\033[32m";
    case Level::Warn: return "\033[33m\033[1m";
    default: return "\033[31m\033[1m";
    }
}

// "[2026-01-31T12:00:00Z ", the part of a line that changes once a second. Each thread keeps
// its own, so no lock is taken.
class Stamp {
public:
    std::string_view at(std::chrono::system_clock::time_point time) {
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

// "[<time> <LEVEL> <target>] <message>\n", appended to out; compose appends the message.
void format_record(std::string& out, Level level, std::string_view target, Compose compose,
                   const void* context, bool colours) {
    thread_local Stamp stamp;
    out.append(stamp.at(std::chrono::system_clock::now()));
    if (colours) out.append(level_colour(level));
    out.append(level_name(level));
    if (colours) out.append("\033[m");
    out.append(" ").append(target).append("] ");
    compose(out, context);
    out.append("\n");
}

// A batch never outgrows one atomic pipe write: records of other threads then still cannot
// land inside one of its lines.
constexpr std::size_t kMaxBatch = PIPE_BUF;

thread_local Batch* t_batch = nullptr;

}  // namespace

void init_from_environment() {
    const char* filter = std::getenv("WEBSERVER_LOG");
    const char* style = std::getenv("WEBSERVER_LOG_STYLE");
    init(filter ? filter : "info", style ? style : "auto");
}

void init(std::string_view filter, std::string_view style) {
    const bool colours = style == "always" || (style != "never" && colour_terminal());
    published().publish({parse_filter(filter), colours});
}

bool enabled(std::string_view target, Level level) noexcept {
    return passes(published().current().filter, target, level);
}

void write(std::string_view target, Level level, std::string_view message) noexcept {
    write(
        target, level,
        [](std::string& out, const void* m) { out.append(*static_cast<const std::string_view*>(m)); },
        &message);
}

// Standard error, one write(2) per record (or per batch), formatted on the calling thread:
// the workers share no lock, and concurrent records still never interleave within a line.
void write(std::string_view target, Level level, Compose compose, const void* context) noexcept {
    const Settings& settings = published().current();
    if (!passes(settings.filter, target, level)) return;
    try {
        if (t_batch != nullptr && level < Level::Warn)
            return t_batch->keep(target, level, compose, context, settings.colours);
        thread_local std::string line;
        line.clear();
        format_record(line, level, target, compose, context, settings.colours);
        // Behind what was kept: a crash that may follow a warning must not take it along.
        if (t_batch != nullptr) t_batch->flush();
        (void)write_all(STDERR_FILENO, line);  // nowhere to report a failure
    } catch (...) {
        // Logging must never take a request down.
    }
}

Batch::Batch(Wake wake) noexcept : wake_(std::move(wake)), outer_(t_batch) { t_batch = this; }

Batch::~Batch() {
    flush();
    t_batch = outer_;
}

void Batch::flush() noexcept {
    (void)write_all(STDERR_FILENO, text_);
    text_.clear();
}

void Batch::keep(std::string_view target, Level level, Compose compose, const void* context,
                 bool colours) {
    const bool first = text_.empty();
    const std::size_t at = text_.size();
    try {
        format_record(text_, level, target, compose, context, colours);
    } catch (...) {
        text_.resize(at);  // no half record
        throw;
    }
    // The record is formatted in place, so its size is known only now: the records before it
    // go out first when it takes the batch past one atomic write. The flush their first record
    // arranged still comes, for this one.
    if (at > 0 && text_.size() > kMaxBatch) {
        (void)write_all(STDERR_FILENO, std::string_view(text_).substr(0, at));
        text_.erase(0, at);
    }
    if (text_.size() >= kMaxBatch) return flush();
    if (!first) return;
    try {
        wake_(*this);
    } catch (...) {
        flush();  // no flush could be arranged: nothing may wait for one
    }
}

}  // namespace webserver::http::log
