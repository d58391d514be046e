#include "main/pages.hpp"

#include <string_view>

#include "backend/respond.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

// Login level; the privileged user gets its own variant of the page.
http::Response by_user(const http::Request& request, std::string_view privileged,
                       std::string_view other) {
    Access a = access(request);
    if (!a.logged_in()) return redirect_page(request);
    return backend::answer_file(request, a.privileged() ? privileged : other);
}

// Login level, one page for every account.
http::Response for_login(const http::Request& request, std::string_view page) {
    if (!is_logged_in(request)) return redirect_page(request);
    return backend::answer_file(request, page);
}

// Privileged level: every other request, logged in or not, gets the redirect page.
http::Response for_privileged(const http::Request& request, std::string_view page) {
    if (!is_privileged(request)) return redirect_page(request);
    return backend::answer_file(request, page);
}

}  // namespace

http::Response update_page(const http::Request& r) {
    return by_user(r, "./web/templates/update.html", "./web/templates/userupdate.html");
}
http::Response avb_update_page(const http::Request& r) {
    return by_user(r, "./web/templates/avbupdate.html", "./web/templates/useravbupdate.html");
}
http::Response webserver_update_page(const http::Request& r) {
    return by_user(r, "./web/templates/webserverupdate.html",
                   "./web/templates/userwebserverupdate.html");
}
http::Response debug_page(const http::Request& r) {
    return for_login(r, "./web/templates/userdebug.html");
}
http::Response config_page(const http::Request& r) {
    return for_login(r, "./web/templates/usersettings.html");
}
http::Response vlan_page(const http::Request& r) {
    return for_login(r, "./web/templates/uservlan.html");
}
http::Response avnu_milan_page(const http::Request& r) {
    return for_login(r, "./web/templates/useravnumilan.html");
}
http::Response dhcp_static_page(const http::Request& r) {
    return for_login(r, "./web/templates/userdhcpstatic.html");
}
http::Response sfp_speed_page(const http::Request& r) {
    return for_login(r, "./web/templates/usersfpspeed.html");
}
http::Response settings_page(const http::Request& r) {
    return for_privileged(r, "./web/templates/settings.html");
}
http::Response bootl_route(const http::Request& r) {
    return for_privileged(r, "./web/templates/bootloader.html");
}
http::Response ports_page(const http::Request& r) {
    return for_privileged(r, "./web/templates/ports.html");
}
http::Response history_page(const http::Request& r) {
    return for_login(r, "./web/templates/history.html");
}

}  // namespace webserver::main
