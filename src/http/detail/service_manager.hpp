// What the service manager hears from the process (systemd's notification protocol through
// libsystemd): that it is ready, that it stops, and, when the unit has a watchdog, that every
// event loop still turns. Without a manager to tell (no NOTIFY_SOCKET) each call does nothing.
#pragma once

#include <chrono>
#include <optional>

namespace webserver::http::detail::service_manager {

// The listeners are bound and every worker's loop runs.
void ready();
// A graceful stop has begun.
void stopping();
// Every worker's loop has turned since the last call.
void alive();

// How often alive() is due: half the unit's watchdog time, as the manager advises; nullopt when
// the unit has no watchdog for this process.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace webserver::http::detail::service_manager
