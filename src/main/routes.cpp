#include "main/routes.hpp"

#include "http/router.hpp"
#include "main/api.hpp"
#include "main/app.hpp"
#include "main/config.hpp"
#include "main/debug.hpp"
#include "main/login.hpp"
#include "main/maintenance.hpp"
#include "main/pages.hpp"
#include "main/password.hpp"
#include "main/pending.hpp"
#include "main/update.hpp"
#include "multipart/form.hpp"

namespace webserver::main {

using http::Method;
// Acts marks the GET routes that run a command or change state (every POST is taken as acting):
// a page of another site may not make a logged-in browser call them.
using enum http::Effect;

namespace {

// A handler of the table, handed the state the routes share.
template <class Result, class... Rest>
auto on(App& shared, Result (*handler)(App&, const http::Request&, Rest...)) {
    return [&shared, handler](const http::Request& r, Rest... rest) { return handler(shared, r, std::move(rest)...); };
}

}  // namespace

std::unique_ptr<http::Application> make_application(App& shared) {
    auto app = std::make_unique<http::Router>();
    app->guarded({Method::Get, "/", on(shared, index)});
    app->resource({Method::Post, "/login", multipart::form_route<multipart::MultipartRequestLogin>(on(shared, login_route))});
    app->resource({Method::Get, "/landing", on(shared, landing_route)});

    app->resource({Method::Get, "/update", on(shared, update_page)});
    app->resource({Method::Post, "/upload", http::BodyHandler(on(shared, upload_form))});
    app->scope("/update", {
        {Method::Get, "/avb", on(shared, avb_update_page)},
        {Method::Post, "/avb/avbupdate", http::BodyHandler(on(shared, upload_form))},
        {Method::Get, "/webserver", on(shared, webserver_update_page)},
        {Method::Post, "/webserver/webserverupdate", http::BodyHandler(on(shared, upload_form))},
    });

    app->resource({Method::Get, "/debug", on(shared, debug_page)});
    app->scope("/debug", {
        {Method::Get, "/avb_log.txt", on(shared, avb_log_route), Acts},
        {Method::Get, "/reg.txt", on(shared, reg_route), Acts},
        {Method::Get, "/monitor", on(shared, monitor_route), Acts},
        {Method::Get, "/uptime", on(shared, uptime_route), Acts},
        {Method::Get, "/full", on(shared, full_debug_route), Acts},
    });
    app->resource({Method::Get, "/version", on(shared, version_route), Acts});
    app->resource({Method::Get, "/metrics", on(shared, metrics_route)});
    app->resource({Method::Get, "/reboot", on(shared, reboot), Acts});

    app->resource({Method::Get, "/config", on(shared, config_page)});
    app->scope("/config", {
        {Method::Get, "/vlan", on(shared, vlan_page)},
        {Method::Post, "/vlan_post", multipart::form_route<multipart::MultipartRequestVLAN>(on(shared, vlan_route))},
        {Method::Get, "/avnu_milan", on(shared, avnu_milan_page)},
        {Method::Post, "/avnu_milan_post",
         multipart::form_route<multipart::MultipartRequestLeaveTime>(on(shared, avnu_milan_route))},
        {Method::Get, "/dhcp_static", on(shared, dhcp_static_page)},
        {Method::Post, "/dhcp_static_post",
         multipart::form_route<multipart::MultipartRequestIpAddr>(on(shared, dhcp_static_route))},
        {Method::Get, "/sfp_speed", on(shared, sfp_speed_page)},
        {Method::Post, "/sfp_speed_post",
         multipart::form_route<multipart::MultipartRequestLeaveTime>(on(shared, sfp_speed_route))},
        {Method::Get, "/history", on(shared, history_page)},
        {Method::Get, "/backup", on(shared, backup_route)},
        {Method::Post, "/restore", http::BodyHandler(on(shared, restore_form))},
        {Method::Post, "/restore_confirm",
         multipart::form_route<multipart::MultipartRequestRevert>(on(shared, restore_confirm_route))},
        {Method::Post, "/revert", multipart::form_route<multipart::MultipartRequestRevert>(on(shared, revert_route))},
    });

    app->resource({Method::Get, "/settings", on(shared, settings_page)});
    app->scope("/settings", {
        {Method::Get, "/bootloader", on(shared, bootl_route)},
        {Method::Get, "/bootloader_activated", on(shared, bootloader_activated_route), Acts},
        {Method::Get, "/bootloader_deactivated", on(shared, bootloader_deactivated_route), Acts},
        {Method::Get, "/environment", on(shared, environment_route), Acts},
        {Method::Get, "/eeprom", on(shared, eeprom_route), Acts},
        {Method::Get, "/checkmac", on(shared, mac_route), Acts},
        {Method::Get, "/ports", on(shared, ports_page)},
        {Method::Post, "/portconf", multipart::form_route<multipart::MultipartRequestPort>(on(shared, portconf_route))},
    });

    app->resource({Method::Get, "/password", on(shared, password_page)});
    app->resource({Method::Get, "/logout", on(shared, logout), Acts});

    // What the pages' script reads and confirms; the one change made here is a password.
    app->scope("/api", {
        {Method::Get, "/session", on(shared, session_route)},
        // The same answer; as a request of the user's own it keeps the login from ending idle.
        {Method::Post, "/session", on(shared, session_route)},
        {Method::Get, "/state", on(shared, state_route)},
        {Method::Get, "/state/sfp", on(shared, sfp_state_route)},
        {Method::Get, "/series", on(shared, series_route)},
        {Method::Get, "/history", on(shared, history_route)},
        {Method::Get, "/apply", on(shared, apply_state_route)},
        {Method::Post, "/apply/*", on(shared, apply_action_route)},
        {Method::Get, "/update/*", on(shared, update_route)},
        // Also without a login, for a password that must be changed before the next one.
        {Method::Post, "/password", json_route(on(shared, password_route))},
    });

    app->mount("/web/templates", "./web/templates");
    // Diagnostics may hold device details: only a logged-in browser may fetch them, and no
    // copy stays in its cache for whoever uses it after a logout.
    app->mount("/web/public", "./web/public",
               [&shared](const http::Request& r) -> std::optional<http::Response> {
                   if (is_logged_in(shared, r)) return std::nullopt;
                   return redirect_page(r);
               },
               http::Router::Caching::NoStore);
    // Fonts change only with an update, and are the bulk of a first load: kept a day.
    app->mount("/web/fonts", "./web/fonts", {}, http::Router::Caching::Day);
    app->mount("/web/font-awesome-4.7.0/css", "./web/font-awesome-4.7.0/css");
    app->mount("/web/font-awesome-4.7.0", "./web/font-awesome-4.7.0", {}, http::Router::Caching::Day);
    return app;
}

}  // namespace webserver::main
