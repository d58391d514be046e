// The application every worker runs: the route table, the static mounts.
#pragma once

#include <memory>

#include "http/application.hpp"

namespace webserver::main {

std::unique_ptr<http::Application> make_application();

}  // namespace webserver::main
