// Maintenance actions: reboot, and the privileged user's boot environment, EEPROM, MAC check
// and netconsole switch. Each runs one fixed command line, off the event loop. A settings
// script that exits non-zero or is killed gets a failure page showing its standard error.
#pragma once

#include "http/application.hpp"

namespace webserver::main {

struct App;

http::Answer reboot(App& app, const http::Request& request);
http::Answer environment_route(App& app, const http::Request& request);
http::Answer eeprom_route(App& app, const http::Request& request);
http::Answer mac_route(App& app, const http::Request& request);
http::Answer bootloader_activated_route(App& app, const http::Request& request);
http::Answer bootloader_deactivated_route(App& app, const http::Request& request);

}  // namespace webserver::main
