/*
 * Answers page requests with fixed template files once the login has been checked. Each route only
 * names its template and picks one of three helpers, and that choice sets who may see the page:
 * by_user and for_login admit every login, for_privileged only the privileged account. A helper
 * that refuses returns the redirect page, otherwise backend::answer_file gets the request and the
 * chosen path. Nothing is kept between requests, so access is asked again each time.
 */
#include "main/pages.hpp"

#include <string_view>

#include "backend/respond.hpp"
#include "main/app.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

// Login level; the privileged user gets its own variant of the page.
http::Response by_user(App& app, const http::Request& request, std::string_view privileged,
                       std::string_view other) {
    // Both questions below are put to this one Access, so login and privilege are judged from the
    // same lookup.
    Access a = access(app, request);
    if (!a.logged_in()) return redirect_page(request);
    return backend::answer_file(request, a.privileged() ? privileged : other);
}

// Login level, one page for every account.
http::Response for_login(App& app, const http::Request& request, std::string_view page) {
    if (!is_logged_in(app, request)) return redirect_page(request);
    return backend::answer_file(request, page);
}

// Privileged level: every other request, logged in or not, gets the redirect page.
http::Response for_privileged(App& app, const http::Request& request, std::string_view page) {
    if (!is_privileged(app, request)) return redirect_page(request);
    return backend::answer_file(request, page);
}

}  // namespace

// The privileged template comes first. Both paths have the same type, so swapping them would
// compile and hand the privileged page to ordinary logins.
http::Response update_page(App& app, const http::Request& r) {
    return by_user(app, r, "./web/templates/update.html", "./web/templates/userupdate.html");
}
http::Response avb_update_page(App& app, const http::Request& r) {
    return by_user(app, r, "./web/templates/avbupdate.html", "./web/templates/useravbupdate.html");
}
http::Response webserver_update_page(App& app, const http::Request& r) {
    return by_user(app, r, "./web/templates/webserverupdate.html",
                   "./web/templates/userwebserverupdate.html");
}
// The privileged account gets this user template too: for_login makes no distinction.
http::Response debug_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/userdebug.html");
}
http::Response config_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/usersettings.html");
}
http::Response vlan_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/uservlan.html");
}
http::Response avnu_milan_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/useravnumilan.html");
}
http::Response dhcp_static_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/userdhcpstatic.html");
}
http::Response sfp_speed_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/usersfpspeed.html");
}
http::Response settings_page(App& app, const http::Request& r) {
    return for_privileged(app, r, "./web/templates/settings.html");
}
// An ordinary login is redirected here just like a request without one.
http::Response bootl_route(App& app, const http::Request& r) {
    return for_privileged(app, r, "./web/templates/bootloader.html");
}
http::Response ports_page(App& app, const http::Request& r) {
    return for_privileged(app, r, "./web/templates/ports.html");
}
http::Response history_page(App& app, const http::Request& r) {
    return for_login(app, r, "./web/templates/history.html");
}

}  // namespace webserver::main
