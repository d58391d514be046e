#include "http/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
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

Filter parse_filter(std::string_view spec) {
    Filter f;
    f.directives.clear();
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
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
class PaddedLevel final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
        case spdlog::level::trace: name = "TRACE"; break;
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = "INFO "; break;
        case spdlog::level::warn: name = "WARN "; break;
        default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<PaddedLevel>();
    }
};

struct State {
    Filter filter;
    spdlog::sink_ptr sink;
    std::mutex mutex;  // guards loggers
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    unsigned generation = 1;  // bumped by init(), so per-thread caches notice
};

State& state() {
    static State s;
    return s;
}

spdlog::sink_ptr make_sink(spdlog::color_mode mode) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<PaddedLevel>('*');
    formatter->set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    sink->set_formatter(std::move(formatter));
    return sink;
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
        if (!s.sink) s.sink = make_sink(spdlog::color_mode::automatic);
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
    s.sink = make_sink(mode);
    s.loggers.clear();
    ++s.generation;
}

bool enabled(std::string_view target, Level level) noexcept {
    Level threshold = state().filter.level_for(target);
    return threshold != Level::Off && level != Level::Off && level >= threshold;
}

void write(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    try {
        logger_for(target).log(to_spdlog(level), message);
    } catch (...) {
        // Logging must never take a request down.
    }
}

}  // namespace webserver::http::log
