/*
 * Answers the web interface's API: login session, switch state, sampled series, change history,
 * SFP speed and update progress as JSON, plus a metrics text. The GET-style routes settle on the
 * loop who is asking, by login or, in update_route, by ticket. Apart from session_route they then
 * hand the reading to http::blocking. The lambdas passed there own what they took from the request
 * but refer to the App, which must outlive them. Values that could not be read become null, so the
 * keys stay the same. Routes with a JSON body go through json_route, which checks the type,
 * collects and parses the body, then calls the handler.
 */
#include "main/api.hpp"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/actions.hpp"
#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/netif.hpp"
#include "backend/regex.hpp"
#include "backend/sampler.hpp"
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

// Who may read the switch's state through these routes: the login in force. The one place
// that decides it, for every route that only reads.
std::optional<Access> reader(const App& app, const http::Request& request) {
    Access a = access(app, request);
    if (!a.logged_in()) return std::nullopt;
    return a;
}

// A flag's one digit as a number, else null.
Json digit(const std::optional<std::string>& flag) {
    // Exactly one digit counts: "1" gives the number 1, while "", "10" and "x" give null.
    if (flag && flag->size() == 1 && (*flag)[0] >= '0' && (*flag)[0] <= '9') return (*flag)[0] - '0';
    return nullptr;
}

// The ids as numbers, or null when the line is missing or one id is not a number.
Json vlans(const std::optional<std::vector<std::string>>& ids) {
    // One bad id voids the whole list, so a reader never takes a partial list for the full one:
    // {"1", "20"} gives [1, 20], {"1", "x"} gives null. A line that is present but empty gives [].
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
    // Rounds in tenths and divides as a double: 12.34 becomes 123.4, then 123, then 12.3. Dividing
    // as a float would bring the float's stray digits into the text.
    const double t = std::round(static_cast<double>(value) * 10);
    // NaN and infinity have no JSON form, and casting them to an integer below would be undefined.
    if (!std::isfinite(t)) return nullptr;
    if (std::fmod(t, 10) == 0) return static_cast<std::int64_t>(t / 10);
    return t / 10;
}

// ordered_json keeps its members in a vector, so adding a key to `out` may move the earlier ones.
// The reference `ports` is therefore used up before the next key is added; add_system does the
// same with its arrays.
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
    // A missing and an unreadable leave time both arrive here as -1 and make both fields null.
    // "5000" gives leave_time 5000 and milan true; "600" gives 600 and false.
    out["leave_time"] = leave < 0 ? Json(nullptr) : Json(leave);
    out["milan"] = leave < 0 ? Json(nullptr) : Json(leave == 5000);
    out["ptp_threshold"] = or_null(c.ptp_threshold ? backend::decimal_value(*c.ptp_threshold) : std::nullopt);
    // Without a mode the address is withheld too, even if one was read, so the two fields are
    // never half known.
    const bool known = c.eth1 && !c.eth1->mode.empty();
    out["eth1"] = {{"mode", known ? Json(c.eth1->mode) : Json(nullptr)},
                   {"address", known ? or_null(c.eth1->address) : Json(nullptr)}};
}

// Reads the system's files anew on each call, so it belongs in a blocking answer and not on the
// loop.
void add_system(Json& out, const backend::Sampler& sampler) {
    const backend::SysinfoRoots roots;
    out["uptime_s"] = or_null(backend::read_uptime(roots.proc));

    // Use is measured over an interval: the sampler's last one. Until it has one, since boot.
    std::vector<backend::CpuUsage> usage = sampler.cores();
    if (usage.empty()) usage = backend::cpu_usage({}, backend::read_cpu_times(roots.proc));
    Json& cpus = out["cpus"] = Json::array();
    for (const backend::CpuUsage& cpu : usage) cpus.push_back({{"name", cpu.name}, {"percent", tenths(cpu.percent)}});

    const backend::Memory m = backend::read_memory(roots.proc);
    out["memory"] = {{"total", m.total},
                     {"available", m.available},
                     {"swap_total", m.swap_total},
                     {"swap_free", m.swap_free}};

    // Device and mount names may hold bytes that are not UTF-8, which JSON text cannot carry;
    // lossy() makes them fit to write.
    Json& disks = out["disks"] = Json::array();
    for (const backend::Disk& d : backend::read_disks(roots))
        disks.push_back({{"device", util::utf8::lossy(d.device)},
                         {"fs_type", util::utf8::lossy(d.fs_type)},
                         {"mount_point", util::utf8::lossy(d.mount_point)},
                         {"available", d.available},
                         {"total", d.total},
                         {"removable", d.removable}});

    // A property that an interface does not report stays in its object as null, so a client can
    // tell "unknown" from 0.
    Json& interfaces = out["interfaces"] = Json::array();
    for (const backend::Interface& i : backend::read_interfaces(roots.sys))
        interfaces.push_back({{"name", util::utf8::lossy(i.name)},
                              {"up", or_null(i.up)},
                              {"carrier", or_null(i.carrier)},
                              {"speed_mbps", or_null(i.speed_mbps)},
                              {"duplex", or_null(i.duplex)},
                              {"mtu", or_null(i.mtu)},
                              {"mac", or_null(i.mac)},
                              {"rx_bytes", or_null(i.rx_bytes)},
                              {"tx_bytes", or_null(i.tx_bytes)},
                              {"rx_packets", or_null(i.rx_packets)},
                              {"tx_packets", or_null(i.tx_packets)},
                              {"rx_errors", or_null(i.rx_errors)},
                              {"tx_errors", or_null(i.tx_errors)},
                              {"rx_dropped", or_null(i.rx_dropped)},
                              {"tx_dropped", or_null(i.tx_dropped)}});
}

// The last web-server update as the record holds it, its ticket left out; null without one.
Json update_json(const std::optional<backend::UpdateRecord>& update) {
    if (!update) return nullptr;
    // nlohmann makes an object of such a list only while each row is a pair that starts with a
    // string; one row of another shape would turn the whole into an array.
    return {{"version", update->version},
            {"state", update->state},
            {"reason", update->reason.empty() ? Json(nullptr) : Json(update->reason)},
            {"time", update->time}};
}

// Builds the whole state document, with keys in the order they are added here. `user` and
// `privileged` come from the caller, which settled them on the loop before this runs.
std::string state_json(App& app, const std::string& user, bool privileged) {
    // Read once and used twice: the settings and the problems listed at the end come from the same
    // reading.
    const backend::ConfigState config = backend::read_config_state(app.device);
    Json out = {{"user", user}, {"privileged", privileged}};
    add_config(out, config);
    out["vlan_range"] = {{"min", multipart::kVlanMin}, {"max", multipart::kVlanMax}};
    out["versions"] = {{"webserver", app.webserver_version()}, {"avb", or_null(app.avb_version.get())}};
    out["update"] = update_json(backend::read_update_record(app.packages.update_record));
    add_system(out, app.sampler);
    Json& problems = out["problems"] = Json::array();
    for (const backend::Problem& p : config.problems) problems.push_back({{"file", p.file}, {"reason", p.reason}});
    return util::json::dump(out);
}

}  // namespace

// `body` must already be JSON text. no-store keeps browsers and proxies from showing an old state,
// or one fetched under an earlier login.
http::Response json_answer(int status, std::string body) {
    http::Response r = http::Response::with_body(status, "application/json", std::move(body));
    r.headers().set("Cache-Control", "no-store");
    return r;
}

// The members of `more` follow "error" in the same object; a member itself named "error" would
// replace the text. `more` must be an object, since items() of an array would yield "0", "1" and
// so on as keys.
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
    // Without a ';' find() gives npos and the whole value stays. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON ", trimmed, and then matches.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    constexpr std::string_view kJson = "application/json";
    // Equal lengths keep the index into kJson in range below; a missing header, passed as "", ends
    // here too.
    if (type.size() != kJson.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
    return true;
}

// Gathers one request's body and parses it only when complete. Each request gets its own reader,
// while the handler is shared with the route.
class JsonBodyReader final : public http::BodyReader {
public:
    JsonBodyReader(std::shared_ptr<const JsonHandler> handler, std::size_t max_depth)
        : handler_(std::move(handler)), max_depth_(max_depth) {}
    // Bodies may carry passwords.
    ~JsonBodyReader() override { ::explicit_bzero(body_.data(), body_.size()); }

    // on_data appends without counting, so the bound on the body rests on the caller keeping to
    // this limit.
    std::uint64_t limit() const noexcept override { return kJsonBodyLimit; }
    void on_data(std::string_view chunk) override { body_.append(chunk); }
    // The handler runs only for a body that parsed as an object. `value` dies when this returns,
    // so a handler whose answer runs later must copy what it needs from it.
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

// The handler is moved into shared ownership once, so a request copies a pointer and not the
// handler, and a reader still at work keeps it alive. State held in the handler is shared between
// requests.
http::BodyHandler json_route(JsonHandler handler, std::size_t max_depth) {
    auto shared = std::make_shared<const JsonHandler>(std::move(handler));
    // Decides from the headers alone: a wrong type gets its 415 at once and no reader, so its body
    // is not gathered. Either `answer` or `body` is set, not both.
    return [shared = std::move(shared), max_depth](const http::Request& request) {
        http::Dispatch d;
        if (!is_json_type(request.header("Content-Type").value_or("")))
            d.answer = json_error(415, "the body must be JSON (Content-Type: application/json)");
        else
            d.body = std::make_unique<JsonBodyReader>(shared, max_depth);
        return d;
    };
}

// Keeps the order given; no changes give [] and not null.
nlohmann::ordered_json changes_json(const std::vector<backend::LineChange>& changes) {
    Json out = Json::array();
    for (const backend::LineChange& c : changes) out.push_back({{"file", c.file}, {"before", c.before}, {"after", c.after}});
    return out;
}

http::Response session_route(App& app, const http::Request& request) {
    // Asked once, so the login check and the "privileged" flag below rest on the same result.
    const Access a = access(app, request);
    if (!a.logged_in()) return not_logged_in();
    // idle_seconds_left: when the login ends unless it is used; null when it never ends so.
    const auto left = app.login.idle_left();
    // "privileged" speaks of this login, "privileged_user" names the account that has the right,
    // whoever is logged in.
    const Json out = {{"user", app.login.snapshot().user},
                      {"privileged", a.privileged()},
                      {"privileged_user", settings::PRIVILEGED_USER},
                      {"idle_seconds_left", left ? Json(left->count()) : Json(nullptr)}};
    return json_answer(200, util::json::dump(out));
}

// Login, user name and privilege are taken here, before the work leaves the loop, so the answer
// describes the login that asked even if it ends meanwhile.
http::Answer state_route(App& app, const http::Request& request) {
    const std::optional<Access> a = reader(app, request);
    if (!a) return not_logged_in();
    // Off the loop: a driver may ask the PHY for an interface's speed over a slow bus.
    return http::blocking([&app, user = app.login.snapshot().user, privileged = a->privileged()](const http::Request&) {
        return json_answer(200, state_json(app, user, privileged));
    });
}

http::Answer series_route(App& app, const http::Request& request) {
    if (!reader(app, request)) return not_logged_in();
    // Stays empty when the query has no "since", which asks the sampler for everything it holds.
    std::optional<std::int64_t> since;
    std::string_view query = request.query();
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        // Drops the pair and its '&': "a=1&since=60" leaves "since=60". The last pair has no '&'
        // after it, so min() keeps the cut within the text; removing more than is there would be
        // undefined.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (!pair.starts_with("since=")) continue;
        const std::string_view value = pair.substr(6);
        std::int64_t t = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
        // from_chars stops at the first character that does not fit, so the end must be checked as
        // well: "60s" is refused, as are "", "+5" and a number too large for 64 bits. "-5" passes.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            return json_answer(400, R"({"error":"since must be a whole number of seconds"})");
        // With several "since" the last one counts, but each must be a valid number.
        since = t;
    }
    // Off the loop: nothing here waits, but the whole hour of many interfaces is tens of
    // thousands of values to write, and the loop's other requests should not wait for them.
    return http::blocking([&app, since](const http::Request&) {
        Json samples = Json::array();
        for (const backend::Sample& s : app.sampler.since(since)) {
            // Keyed by name; should two names become equal through lossy(), the later one replaces
            // the earlier.
            Json interfaces = Json::object();
            for (const backend::InterfaceRate& r : s.interfaces)
                interfaces[util::utf8::lossy(r.name)] = {
                    {"rx_bps", or_null(r.rx_bps)}, {"tx_bps", or_null(r.tx_bps)}, {"errors", or_null(r.errors)}};
            // Stored as whole tenths: 123 becomes 12.3, and 1000 becomes 100 without a decimal.
            const Json cpu = s.cpu_tenths ? tenths(static_cast<float>(*s.cpu_tenths) / 10) : Json(nullptr);
            samples.push_back({{"t", s.t},
                               {"cpu", cpu},
                               {"mem_used", or_null(s.mem_used)},
                               {"mem_available", or_null(s.mem_available)},
                               {"interfaces", std::move(interfaces)}});
        }
        const Json out = {{"interval_s", backend::Sampler::kInterval.count()}, {"samples", std::move(samples)}};
        return json_answer(200, util::json::dump(out));
    });
}

http::Answer history_route(App& app, const http::Request& request) {
    if (!reader(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        // Entries and error come together, so what could be read is still listed, with the error
        // beside it as "problem" in a 200 answer.
        const backend::History::Listing listing = app.history.entries();
        Json entries = Json::array();
        for (const backend::HistoryEntry& e : listing.entries) {
            // Whether an entry can be reverted, and by whom, is worked out anew for each answer
            // and not stored with it.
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
        // The statistics source may be unset, and calling an empty function would throw; the
        // counters are then zero or empty.
        const backend::MetricsInput in{settings::VERSION, app.statistics ? app.statistics() : http::Statistics{},
                                       app.login_counts.snapshot(), {}};
        // Not JSON, so json_answer does not fit and no-store is set by hand.
        http::Response r = http::Response::with_body(200, std::string(backend::kMetricsType), backend::metrics_text(in));
        r.headers().set("Cache-Control", "no-store");
        return r;
    });
}

http::Answer sfp_state_route(App& app, const http::Request& request) {
    if (!reader(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        // Three outcomes: a failed read gives a null speed and the system's error text, or the
        // error's own message when it has no cause; an empty speed gives null and a fixed text;
        // otherwise the speed is given and "problem" is null.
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
    // The path must begin with "/api/update/", as substr() throws on a shorter one. No login is
    // asked for: the ticket that follows the prefix takes its place. It is copied because the
    // lambda runs after this function has returned.
    std::string ticket(request.path().substr(std::string_view("/api/update/").size()));
    return http::blocking([&app, ticket = std::move(ticket)](const http::Request&) {
        const std::optional<backend::UpdateRecord> update = backend::read_update_record(app.packages.update_record);
        // No record and a wrong ticket get the same 404, so the answer does not tell whether an
        // update took place. The comparison's time does not show how much of the ticket matched.
        if (!update || !util::equal_constant_time(ticket, update->ticket))
            return json_answer(404, R"({"error":"no such update"})");
        // Which version answers now, beside what the update came to.
        const Json out = {{"version", app.webserver_version()}, {"update", update_json(update)}};
        return json_answer(200, util::json::dump(out));
    });
}

}  // namespace webserver::main
