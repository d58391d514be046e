#include "main/api.hpp"

#include <string.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdint>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/actions.hpp"
#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/regex.hpp"
#include "backend/sfp.hpp"
#include "backend/state.hpp"
#include "backend/sysinfo.hpp"
#include "backend/webserver_update.hpp"
#include "main/app.hpp"
#include "main/config.hpp"
#include "main/debug.hpp"
#include "main/login.hpp"
#include "settings.hpp"
#include "util/constant_time.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace webserver::main {

namespace {

using Json = nlohmann::ordered_json;

// The AVB software as dpkg knows it; the package file is kt9avb-armada_arm64.deb.
constexpr const char* kAvbVersionCommand =
    "dpkg-query -W -f='${db:Status-Abbrev}${Version}' kt9avb-armada 2>/dev/null";

// Processor use is measured over this long; two readings back to back say nothing.
constexpr auto kCpuSample = std::chrono::milliseconds(250);

// A flag's one digit as a number, else null.
Json digit(const std::optional<std::string>& flag) {
    if (flag && flag->size() == 1 && (*flag)[0] >= '0' && (*flag)[0] <= '9') return (*flag)[0] - '0';
    return nullptr;
}

// The ids as numbers, or null when the line is missing or one id is not a number.
Json vlans(const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return nullptr;
    Json out = Json::array();
    for (const std::string& id : *ids) {
        auto n = backend::decimal_value(id);
        if (!n) return nullptr;
        out.push_back(*n);
    }
    return out;
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// One decimal; a whole number without the ".0" nlohmann would write ("50", not "50.0").
Json tenths(float value) {
    const double t = std::round(static_cast<double>(value) * 10);
    if (!std::isfinite(t)) return nullptr;
    if (std::fmod(t, 10) == 0) return static_cast<std::int64_t>(t / 10);
    return t / 10;
}

void add_config(Json& out, const backend::ConfigState& c) {
    Json& ports = out["ports"] = Json::array();
    for (const backend::PortState& p : c.ports)
        ports.push_back({{"port", p.port},
                         {"vlans", vlans(p.vlans)},
                         {"gptp", digit(p.gptp)},
                         {"mvrp", digit(p.mvrp)},
                         {"msrp", digit(p.msrp)}});
    // -1: no leave time that reads as a number.
    const std::int64_t leave = c.leave_time ? backend::decimal_value(*c.leave_time).value_or(-1) : -1;
    out["leave_time"] = leave < 0 ? Json(nullptr) : Json(leave);
    out["milan"] = leave < 0 ? Json(nullptr) : Json(leave == 5000);
    out["ptp_threshold"] = or_null(c.ptp_threshold ? backend::decimal_value(*c.ptp_threshold) : std::nullopt);
    const bool known = c.eth1 && !c.eth1->mode.empty();
    out["eth1"] = {{"mode", known ? Json(c.eth1->mode) : Json(nullptr)},
                   {"address", known ? or_null(c.eth1->address) : Json(nullptr)}};
}

void add_system(Json& out) {
    const backend::SysinfoRoots roots;
    out["uptime_s"] = or_null(backend::read_uptime(roots.proc));

    const auto first = backend::read_cpu_times(roots.proc);
    std::this_thread::sleep_for(kCpuSample);
    Json& cpus = out["cpus"] = Json::array();
    for (const backend::CpuUsage& cpu : backend::cpu_usage(first, backend::read_cpu_times(roots.proc)))
        cpus.push_back({{"name", cpu.name}, {"percent", tenths(cpu.percent)}});

    const backend::Memory m = backend::read_memory(roots.proc);
    out["memory"] = {{"total", m.total},
                     {"available", m.available},
                     {"swap_total", m.swap_total},
                     {"swap_free", m.swap_free}};

    Json& disks = out["disks"] = Json::array();
    for (const backend::Disk& d : backend::read_disks(roots))
        disks.push_back({{"device", util::utf8::lossy(d.device)},
                         {"fs_type", util::utf8::lossy(d.fs_type)},
                         {"mount_point", util::utf8::lossy(d.mount_point)},
                         {"available", d.available},
                         {"total", d.total},
                         {"removable", d.removable}});
}

// The last web-server update as the record holds it, its ticket left out; null without one.
Json update_json(const std::optional<backend::UpdateRecord>& update) {
    if (!update) return nullptr;
    return {{"version", update->version},
            {"state", update->state},
            {"reason", update->reason.empty() ? Json(nullptr) : Json(update->reason)},
            {"time", update->time}};
}

std::string state_json(const App& app, const std::string& user, bool privileged) {
    const backend::ConfigState config = backend::read_config_state(app.device);
    Json out = {{"user", user}, {"privileged", privileged}};
    add_config(out, config);
    out["vlan_range"] = {{"min", multipart::kVlanMin}, {"max", multipart::kVlanMax}};
    auto query = backend::cmd_stdout(kAvbVersionCommand);
    out["versions"] = {{"webserver", app.webserver_version()},
                       {"avb", or_null(query ? backend::installed_version(query.value()) : std::nullopt)}};
    out["update"] = update_json(backend::read_update_record(app.packages.update_record));
    add_system(out);
    Json& problems = out["problems"] = Json::array();
    for (const backend::Problem& p : config.problems) problems.push_back({{"file", p.file}, {"reason", p.reason}});
    return util::json::dump(out);
}

}  // namespace

http::Response json_answer(int status, std::string body) {
    http::Response r = http::Response::with_body(status, "application/json", std::move(body));
    r.headers().set("Cache-Control", "no-store");
    return r;
}

http::Response json_error(int status, std::string_view text, const nlohmann::ordered_json& more) {
    Json out = {{"error", text}};
    for (const auto& [key, value] : more.items()) out[key] = value;
    return json_answer(status, util::json::dump(out));
}

http::Response json_error(int status, std::string_view text) { return json_error(status, text, Json::object()); }

http::Response not_logged_in() { return json_error(401, "login required"); }

namespace {

// "application/json", any case, parameters (a charset) allowed.
bool is_json_type(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    constexpr std::string_view kJson = "application/json";
    if (type.size() != kJson.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
    return true;
}

class JsonBodyReader final : public http::BodyReader {
public:
    JsonBodyReader(std::shared_ptr<const JsonHandler> handler, std::size_t max_depth)
        : handler_(std::move(handler)), max_depth_(max_depth) {}
    // Bodies may carry passwords.
    ~JsonBodyReader() override { ::explicit_bzero(body_.data(), body_.size()); }

    std::uint64_t limit() const noexcept override { return kJsonBodyLimit; }
    void on_data(std::string_view chunk) override { body_.append(chunk); }
    http::Answer on_end(const http::Request& request) override {
        std::optional<nlohmann::json> value = util::json::parse_object(body_, max_depth_);
        if (!value) return json_error(400, "the body must be one JSON object");
        return (*handler_)(request, *value);
    }

private:
    std::shared_ptr<const JsonHandler> handler_;
    std::size_t max_depth_;
    std::string body_;
};

}  // namespace

http::BodyHandler json_route(JsonHandler handler, std::size_t max_depth) {
    auto shared = std::make_shared<const JsonHandler>(std::move(handler));
    return [shared = std::move(shared), max_depth](const http::Request& request) {
        http::Dispatch d;
        if (!is_json_type(request.header("Content-Type").value_or("")))
            d.answer = json_error(415, "the body must be JSON (Content-Type: application/json)");
        else
            d.body = std::make_unique<JsonBodyReader>(shared, max_depth);
        return d;
    };
}

nlohmann::ordered_json changes_json(const std::vector<backend::LineChange>& changes) {
    Json out = Json::array();
    for (const backend::LineChange& c : changes) out.push_back({{"file", c.file}, {"before", c.before}, {"after", c.after}});
    return out;
}

http::Response session_route(App& app, const http::Request& request) {
    const Access a = access(app, request);
    if (!a.logged_in()) return not_logged_in();
    // idle_seconds_left: when the login ends unless it is used; null when it never ends so.
    const auto left = app.login.idle_left();
    const Json out = {{"user", app.login.snapshot().user},
                      {"privileged", a.privileged()},
                      {"privileged_user", settings::PRIVILEGED_USER},
                      {"idle_seconds_left", left ? Json(left->count()) : Json(nullptr)}};
    return json_answer(200, util::json::dump(out));
}

http::Answer state_route(App& app, const http::Request& request) {
    const Access a = access(app, request);
    if (!a.logged_in()) return not_logged_in();
    return http::blocking([&app, user = app.login.snapshot().user, privileged = a.privileged()](const http::Request&) {
        return json_answer(200, state_json(app, user, privileged));
    });
}

http::Answer history_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        const backend::History::Listing listing = app.history.entries();
        Json entries = Json::array();
        for (const backend::HistoryEntry& e : listing.entries) {
            entries.push_back({{"id", e.id},
                               {"time", e.time},
                               {"user", e.user},
                               {"action", e.action},
                               {"needs_privileged", backend::revert_access(e) == backend::Access::Privileged},
                               {"revertable", backend::revertable(e, app.device)},
                               {"changes", changes_json(e.changes)}});
        }
        const Json out = {{"entries", std::move(entries)}, {"problem", or_null(listing.error)}};
        return json_answer(200, util::json::dump(out));
    });
}

http::Answer metrics_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        const backend::MetricsInput in{settings::VERSION, app.statistics ? app.statistics() : http::Statistics{},
                                       app.login_counts.snapshot(), {}};
        http::Response r = http::Response::with_body(200, std::string(backend::kMetricsType), backend::metrics_text(in));
        r.headers().set("Cache-Control", "no-store");
        return r;
    });
}

http::Answer sfp_state_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        auto speed = backend::read_sfp_speed(app.device.register_device);
        Json problem = nullptr;
        if (!speed)
            problem = speed.error().cause() ? backend::os_error_text(speed.error().cause().value())
                                            : std::string(speed.error().message());
        else if (speed.value().empty())
            problem = "the port reports a speed code that is neither 1G nor 2.5G";
        const Json out = {{"speed", speed && !speed.value().empty() ? Json(speed.value()) : Json(nullptr)},
                          {"problem", std::move(problem)}};
        return json_answer(200, util::json::dump(out));
    });
}

http::Answer update_route(App& app, const http::Request& request) {
    std::string ticket(request.path().substr(std::string_view("/api/update/").size()));
    return http::blocking([&app, ticket = std::move(ticket)](const http::Request&) {
        const std::optional<backend::UpdateRecord> update = backend::read_update_record(app.packages.update_record);
        if (!update || !util::equal_constant_time(ticket, update->ticket))
            return json_answer(404, R"({"error":"no such update"})");
        // Which version answers now, beside what the update came to.
        const Json out = {{"version", app.webserver_version()}, {"update", update_json(update)}};
        return json_answer(200, util::json::dump(out));
    });
}

}  // namespace webserver::main
