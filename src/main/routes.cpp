#include "main/routes.hpp"

#include "http/router.hpp"
#include "main/api.hpp"
#include "main/config.hpp"
#include "main/debug.hpp"
#include "main/login.hpp"
#include "main/maintenance.hpp"
#include "main/pages.hpp"
#include "main/update.hpp"
#include "multipart/form.hpp"

namespace webserver::main {

using http::Method;

std::unique_ptr<http::Application> make_application() {
    auto app = std::make_unique<http::Router>();
    app->guarded({Method::Get, "/", index});
    app->resource({Method::Post, "/login", multipart::form_route<multipart::MultipartRequestLogin>(login_route)});
    app->resource({Method::Get, "/landing", landing_route});

    app->resource({Method::Get, "/update", update_page});
    app->resource({Method::Post, "/upload", http::BodyHandler(upload_form)});
    app->scope("/update", {
        {Method::Get, "/avb", avb_update_page},
        {Method::Post, "/avb/avbupdate", http::BodyHandler(upload_form)},
        {Method::Get, "/webserver", webserver_update_page},
        {Method::Post, "/webserver/webserverupdate", http::BodyHandler(upload_form)},
    });

    app->resource({Method::Get, "/debug", debug_page});
    app->scope("/debug", {
        {Method::Get, "/avb_log.txt", avb_log_route},
        {Method::Get, "/reg.txt", reg_route},
        {Method::Get, "/monitor", monitor_route},
        {Method::Get, "/uptime", uptime_route},
        {Method::Get, "/full", full_debug_route},
    });
    app->resource({Method::Get, "/version", version_route});
    app->resource({Method::Get, "/reboot", reboot});

    app->resource({Method::Get, "/config", config_page});
    app->scope("/config", {
        {Method::Get, "/vlan", vlan_page},
        {Method::Post, "/vlan_post", multipart::form_route<multipart::MultipartRequestVLAN>(vlan_route)},
        {Method::Get, "/avnu_milan", avnu_milan_page},
        {Method::Post, "/avnu_milan_post",
         multipart::form_route<multipart::MultipartRequestLeaveTime>(avnu_milan_route)},
        {Method::Get, "/dhcp_static", dhcp_static_page},
        {Method::Post, "/dhcp_static_post",
         multipart::form_route<multipart::MultipartRequestIpAddr>(dhcp_static_route)},
        {Method::Get, "/sfp_speed", sfp_speed_page},
        {Method::Post, "/sfp_speed_post",
         multipart::form_route<multipart::MultipartRequestLeaveTime>(sfp_speed_route)},
    });

    app->resource({Method::Get, "/settings", settings_page});
    app->scope("/settings", {
        {Method::Get, "/bootloader", bootl_route},
        {Method::Get, "/bootloader_activated", bootloader_activated_route},
        {Method::Get, "/bootloader_deactivated", bootloader_deactivated_route},
        {Method::Get, "/environment", environment_route},
        {Method::Get, "/eeprom", eeprom_route},
        {Method::Get, "/checkmac", mac_route},
        {Method::Get, "/ports", ports_page},
        {Method::Post, "/portconf", multipart::form_route<multipart::MultipartRequestPort>(portconf_route)},
    });

    app->resource({Method::Get, "/logout", logout});

    // What the pages' script reads: the state of the switch, never changed from here.
    app->scope("/api", {
        {Method::Get, "/session", session_route},
        {Method::Get, "/state", state_route},
        {Method::Get, "/state/sfp", sfp_state_route},
    });

    app->mount("/web/templates", "./web/templates");
    // Diagnostics may hold device details: only a logged-in browser may fetch them, and no
    // copy stays in its cache for whoever uses it after a logout.
    app->mount("/web/public", "./web/public",
               [](const http::Request& r) -> std::optional<http::Response> {
                   if (is_logged_in(r)) return std::nullopt;
                   return redirect_page(r);
               },
               http::Router::Caching::NoStore);
    app->mount("/web/fonts", "./web/fonts");
    app->mount("/web/font-awesome-4.7.0/css", "./web/font-awesome-4.7.0/css");
    app->mount("/web/font-awesome-4.7.0", "./web/font-awesome-4.7.0");
    return app;
}

}  // namespace webserver::main
