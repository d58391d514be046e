#include "main/api.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "backend/actions.hpp"
#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/regex.hpp"
#include "backend/sfp.hpp"
#include "backend/state.hpp"
#include "backend/sysinfo.hpp"
#include "main/app.hpp"
#include "main/config.hpp"
#include "main/debug.hpp"
#include "main/login.hpp"
#include "settings.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace webserver::main {

namespace {

using util::json::Writer;

// The AVB software as dpkg knows it; the package file is kt9avb-armada_arm64.deb.
constexpr const char* kAvbVersionCommand =
    "dpkg-query -W -f='${db:Status-Abbrev}${Version}' kt9avb-armada 2>/dev/null";

// Processor use is measured over this long; two readings back to back say nothing.
constexpr auto kCpuSample = std::chrono::milliseconds(250);

http::Response json(int status, std::string body) {
    http::Response r = http::Response::with_body(status, "application/json", std::move(body));
    r.headers().set("Cache-Control", "no-store");
    return r;
}

http::Response not_logged_in() { return json(401, R"({"error":"login required"})"); }

void write_digit(Writer& w, const std::optional<std::string>& flag) {
    if (flag && flag->size() == 1 && (*flag)[0] >= '0' && (*flag)[0] <= '9')
        w.number((*flag)[0] - '0');
    else
        w.null();
}

void write_vlans(Writer& w, const std::optional<std::vector<std::string>>& vlans) {
    std::vector<std::int64_t> ids;
    if (vlans) {
        for (const std::string& id : *vlans) {
            auto n = backend::decimal_value(id);
            if (!n) break;
            ids.push_back(*n);
        }
    }
    if (!vlans || ids.size() != vlans->size()) {
        w.null();
        return;
    }
    w.begin_array();
    for (std::int64_t id : ids) w.number(id);
    w.end_array();
}

void write_config(Writer& w, const backend::ConfigState& c) {
    w.key("ports").begin_array();
    for (const backend::PortState& p : c.ports) {
        w.begin_object();
        w.key("port").number(p.port);
        w.key("vlans");
        write_vlans(w, p.vlans);
        w.key("gptp");
        write_digit(w, p.gptp);
        w.key("mvrp");
        write_digit(w, p.mvrp);
        w.key("msrp");
        write_digit(w, p.msrp);
        w.end_object();
    }
    w.end_array();
    // -1: no leave time that reads as a number.
    const std::int64_t leave = c.leave_time ? backend::decimal_value(*c.leave_time).value_or(-1) : -1;
    if (leave < 0) {
        w.key("leave_time").null();
        w.key("milan").null();
    } else {
        w.key("leave_time").number(leave);
        w.key("milan").boolean(leave == 5000);
    }
    w.key("ptp_threshold")
        .optional(c.ptp_threshold ? backend::decimal_value(*c.ptp_threshold) : std::nullopt);
    w.key("eth1").begin_object();
    const bool known = c.eth1 && !c.eth1->mode.empty();
    w.key("mode").optional(known ? std::optional<std::string>(c.eth1->mode) : std::nullopt);
    w.key("address").optional(known ? c.eth1->address : std::nullopt);
    w.end_object();
}

void write_system(Writer& w) {
    const backend::SysinfoRoots roots;
    w.key("uptime_s").optional(backend::read_uptime(roots.proc));

    const auto first = backend::read_cpu_times(roots.proc);
    std::this_thread::sleep_for(kCpuSample);
    w.key("cpus").begin_array();
    for (const backend::CpuUsage& cpu : backend::cpu_usage(first, backend::read_cpu_times(roots.proc))) {
        w.begin_object();
        w.key("name").string(cpu.name);
        w.key("percent").number(std::round(static_cast<double>(cpu.percent) * 10) / 10);
        w.end_object();
    }
    w.end_array();

    const backend::Memory m = backend::read_memory(roots.proc);
    w.key("memory").begin_object();
    w.key("total").number(m.total);
    w.key("available").number(m.available);
    w.key("swap_total").number(m.swap_total);
    w.key("swap_free").number(m.swap_free);
    w.end_object();

    w.key("disks").begin_array();
    for (const backend::Disk& d : backend::read_disks(roots)) {
        w.begin_object();
        w.key("device").string(util::utf8::lossy(d.device));
        w.key("fs_type").string(util::utf8::lossy(d.fs_type));
        w.key("mount_point").string(util::utf8::lossy(d.mount_point));
        w.key("available").number(d.available);
        w.key("total").number(d.total);
        w.key("removable").boolean(d.removable);
        w.end_object();
    }
    w.end_array();
}

std::string state_json(const backend::ConfigTarget& device, const std::string& user, bool privileged) {
    const backend::ConfigState config = backend::read_config_state(device);
    Writer w;
    w.begin_object();
    w.key("user").string(user);
    w.key("privileged").boolean(privileged);
    write_config(w, config);
    w.key("vlan_range").begin_object();
    w.key("min").number(multipart::kVlanMin);
    w.key("max").number(multipart::kVlanMax);
    w.end_object();

    w.key("versions").begin_object();
    w.key("webserver").string(kWebserverVersion);
    auto query = backend::cmd_stdout(kAvbVersionCommand);
    w.key("avb").optional(query ? backend::installed_version(query.value()) : std::nullopt);
    w.end_object();

    write_system(w);

    w.key("problems").begin_array();
    for (const backend::Problem& p : config.problems) {
        w.begin_object();
        w.key("file").string(p.file);
        w.key("reason").string(p.reason);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace

http::Response session_route(App& app, const http::Request& request) {
    const Access a = access(app, request);
    if (!a.logged_in()) return not_logged_in();
    Writer w;
    w.begin_object();
    w.key("user").string(app.login.snapshot().user);
    w.key("privileged").boolean(a.privileged());
    w.key("privileged_user").string(settings::PRIVILEGED_USER);
    // When the login ends unless it is used; null when it never ends on its own.
    w.key("idle_seconds_left");
    if (const auto left = app.login.idle_left())
        w.number(std::int64_t(left->count()));
    else
        w.null();
    w.end_object();
    return json(200, w.take());
}

http::Answer state_route(App& app, const http::Request& request) {
    const Access a = access(app, request);
    if (!a.logged_in()) return not_logged_in();
    return http::blocking([&app, user = app.login.snapshot().user, privileged = a.privileged()](const http::Request&) {
        return json(200, state_json(app.device, user, privileged));
    });
}

http::Answer history_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        const backend::History::Listing listing = app.history.entries();
        Writer w;
        w.begin_object();
        w.key("entries").begin_array();
        for (const backend::HistoryEntry& e : listing.entries) {
            w.begin_object();
            w.key("id").number(e.id);
            w.key("time").string(e.time);
            w.key("user").string(e.user);
            w.key("action").string(e.action);
            w.key("needs_privileged").boolean(backend::revert_access(e) == backend::Access::Privileged);
            w.key("changes").begin_array();
            for (const backend::LineChange& c : e.changes) {
                w.begin_object();
                w.key("file").string(c.file);
                w.key("before").string(c.before);
                w.key("after").string(c.after);
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        w.end_array();
        w.key("problem").optional(listing.error);
        w.end_object();
        return json(200, w.take());
    });
}

http::Answer sfp_state_route(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return not_logged_in();
    return http::blocking([&app](const http::Request&) {
        auto speed = backend::read_sfp_speed(app.device.register_device);
        Writer w;
        w.begin_object();
        w.key("speed").optional(speed && !speed.value().empty() ? std::optional(speed.value()) : std::nullopt);
        w.key("problem");
        if (!speed)
            w.string(speed.error().cause() ? backend::os_error_text(speed.error().cause().value())
                                           : std::string(speed.error().message()));
        else if (speed.value().empty())
            w.string("the port reports a speed code that is neither 1G nor 2.5G");
        else
            w.null();
        w.end_object();
        return json(200, w.take());
    });
}

}  // namespace webserver::main
