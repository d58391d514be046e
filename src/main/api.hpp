// The read-only interface the pages' script uses beside the device's own routes: JSON,
// never cached, and a 401 with a JSON error (never the redirect page) without a login.
#pragma once

#include "http/application.hpp"

namespace webserver::main {

// GET /api/session: who is logged in, and whether that account is the privileged one.
http::Response session_route(const http::Request& request);

}  // namespace webserver::main
