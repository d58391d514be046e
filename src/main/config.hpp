// Handlers of the configuration actions. Each checks access on the event loop, then does its
// work (commands, file rewrites, the register) off the loop.
#pragma once

#include "backend/config.hpp"
#include "http/application.hpp"
#include "multipart/records.hpp"

namespace webserver::main {

// The physical-memory device through which the SFP register is reached.
inline constexpr std::string_view kMemDevice = "/dev/mem";

// The device's configuration files and its command runner.
const backend::ConfigTarget& device_config();

http::Answer vlan_route(const http::Request& request, multipart::MultipartRequestVLAN form);
http::Answer portconf_route(const http::Request& request, multipart::MultipartRequestPort form);
http::Answer sfp_speed_route(const http::Request& request, multipart::MultipartRequestLeaveTime form);
http::Answer avnu_milan_route(const http::Request& request, multipart::MultipartRequestLeaveTime form);
http::Answer dhcp_static_route(const http::Request& request, multipart::MultipartRequestIpAddr form);

}  // namespace webserver::main
