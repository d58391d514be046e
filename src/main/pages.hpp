// Routes whose only work is to check access and answer with a template.
#pragma once

#include "http/message.hpp"

namespace webserver::main {

http::Response update_page(const http::Request& request);
http::Response avb_update_page(const http::Request& request);
http::Response webserver_update_page(const http::Request& request);
http::Response debug_page(const http::Request& request);
http::Response config_page(const http::Request& request);
http::Response vlan_page(const http::Request& request);
http::Response avnu_milan_page(const http::Request& request);
http::Response dhcp_static_page(const http::Request& request);
http::Response sfp_speed_page(const http::Request& request);
http::Response settings_page(const http::Request& request);
http::Response bootl_route(const http::Request& request);
http::Response ports_page(const http::Request& request);
http::Response history_page(const http::Request& request);

}  // namespace webserver::main
