// Handlers of the configuration actions. Each checks access on the event loop, then does its
// work (commands, file rewrites, the register) off the loop.
#pragma once

#include "backend/config.hpp"
#include "http/application.hpp"
#include "multipart/records.hpp"

namespace webserver::main {

struct App;

// The physical-memory device through which the SFP register is reached.
inline constexpr std::string_view kMemDevice = "/dev/mem";


http::Answer vlan_route(App& app, const http::Request& request, multipart::MultipartRequestVLAN form);
http::Answer portconf_route(App& app, const http::Request& request, multipart::MultipartRequestPort form);
http::Answer sfp_speed_route(App& app, const http::Request& request, multipart::MultipartRequestLeaveTime form);
http::Answer avnu_milan_route(App& app, const http::Request& request, multipart::MultipartRequestLeaveTime form);
http::Answer dhcp_static_route(App& app, const http::Request& request, multipart::MultipartRequestIpAddr form);
// GET /config/backup: the configuration files and a manifest as one .tar.gz download, named with
// the host name and the UTC date.
http::Answer backup_route(App& app, const http::Request& request);
// POST /config/restore (the privileged account): an uploaded backup, checked whole; the answer
// shows what it would change and asks for confirmation. Nothing is written here.
http::Dispatch restore_form(App& app, const http::Request& request);
// POST /config/restore_confirm: writes the backup checked last (field "id" names it), all three
// files or none, restarts the daemons and runs netplan.
http::Answer restore_confirm_route(App& app, const http::Request& request, multipart::MultipartRequestRevert form);
// Puts back the lines of one recorded change; a change of the port action needs the privileged
// account.
http::Answer revert_route(App& app, const http::Request& request, multipart::MultipartRequestRevert form);

}  // namespace webserver::main
