#include "http/detail/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace webserver::http::detail::service_manager {

// The environment is left as it is: the commands the server runs inherit NOTIFY_SOCKET, and the
// unit's NotifyAccess=main makes the manager ignore whatever they might send.
void ready() { (void)::sd_notify(0, "READY=1"); }

void stopping() { (void)::sd_notify(0, "STOPPING=1"); }

void alive() { (void)::sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    // Also checks that WATCHDOG_PID, when set, names this process.
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec / 2);
}

}  // namespace webserver::http::detail::service_manager
