// The debug pages: monitoring report, uptime, register dump, daemon logs, the full debug
// archive and the version page. Every one runs commands, so each answers with blocking work
// after its access check.
#pragma once

#include <string_view>

#include "http/application.hpp"

namespace webserver::main {

struct App;

inline constexpr std::string_view kWebserverVersion = "1.0.8";

http::Answer monitor_route(App& app, const http::Request& request);
http::Answer uptime_route(App& app, const http::Request& request);
http::Answer full_debug_route(App& app, const http::Request& request);
http::Answer reg_route(App& app, const http::Request& request);
http::Answer avb_log_route(App& app, const http::Request& request);
http::Answer version_route(App& app, const http::Request& request);

}  // namespace webserver::main
