#include "main/config.hpp"

#include "backend/command.hpp"
#include "backend/config.hpp"
#include "backend/respond.hpp"
#include "backend/sfp.hpp"
#include "main/login.hpp"

namespace webserver::main {

namespace {

}  // namespace

const backend::ConfigTarget& device_config() {
    static const backend::ConfigTarget target{
        "/etc/vbrm.conf",
        "/etc/pqtm8.conf",
        "/etc/netplan/01-eth1.yaml",
        [](std::string_view line) { return backend::cmd(line); },
    };
    return target;
}

namespace {

const backend::ConfigTarget& device() { return device_config(); }

// The action's page, or the handler's own failure page for a ServerError.
http::Response page_or(backend::Result<http::Response> result, std::string_view failure) {
    if (!result) return backend::with_outcome(backend::respond(failure), backend::Outcome::Failure);
    return std::move(result).value();
}

constexpr std::string_view kConfigFailure = "Something went wrong during configuration.";

}  // namespace

http::Answer vlan_route(const http::Request& request, multipart::MultipartRequestVLAN form) {
    if (!is_logged_in(request)) return login_required();
    return http::blocking([form](const http::Request&) {
        return page_or(backend::configure_vlan(form, device()),
                       "Something went wrong while configuring VLAN.");
    });
}

http::Answer portconf_route(const http::Request& request, multipart::MultipartRequestPort form) {
    if (!is_privileged(request)) return login_required();
    return http::blocking([form = std::move(form)](const http::Request&) {
        return page_or(backend::configure_ports(form, device()),
                       "Something went wrong while configuring the ports.");
    });
}

http::Answer sfp_speed_route(const http::Request& request,
                             multipart::MultipartRequestLeaveTime form) {
    if (!is_logged_in(request)) return login_required();
    return http::blocking([form = std::move(form)](const http::Request&) {
        return page_or(backend::set_sfp_speed(form, kMemDevice), kConfigFailure);
    });
}

http::Answer avnu_milan_route(const http::Request& request,
                              multipart::MultipartRequestLeaveTime form) {
    if (!is_logged_in(request)) return login_required();
    return http::blocking([form = std::move(form)](const http::Request&) {
        return page_or(backend::switch_avnu_milan(form, device()), kConfigFailure);
    });
}

http::Answer dhcp_static_route(const http::Request& request,
                               multipart::MultipartRequestIpAddr form) {
    if (!is_logged_in(request)) return login_required();
    return http::blocking([form = std::move(form)](const http::Request&) {
        return page_or(backend::switch_dhcp_static(form, device()), kConfigFailure);
    });
}

}  // namespace webserver::main
