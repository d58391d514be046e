// Routes whose only work is to check access and answer with a template.
#pragma once

#include "http/message.hpp"

namespace webserver::main {

// The routes take App by reference, so this declaration is enough here; pages.cpp includes the
// full type.
struct App;

// This and the next two pages differ by account: the privileged user gets another template than
// other logins.
http::Response update_page(App& app, const http::Request& request);
http::Response avb_update_page(App& app, const http::Request& request);
http::Response webserver_update_page(App& app, const http::Request& request);
http::Response debug_page(App& app, const http::Request& request);
http::Response config_page(App& app, const http::Request& request);
http::Response vlan_page(App& app, const http::Request& request);
http::Response avnu_milan_page(App& app, const http::Request& request);
http::Response dhcp_static_page(App& app, const http::Request& request);
http::Response sfp_speed_page(App& app, const http::Request& request);
// From here to ports_page the privileged account is required; history_page after them is open to
// any login.
http::Response settings_page(App& app, const http::Request& request);
http::Response bootl_route(App& app, const http::Request& request);
http::Response ports_page(App& app, const http::Request& request);
http::Response history_page(App& app, const http::Request& request);

}  // namespace webserver::main
