// The application every worker runs: the route table, the static mounts.
#pragma once

#include <memory>

#include "http/application.hpp"

namespace webserver::main {

struct App;

// The route table over `shared`, which outlives every application made from it.
std::unique_ptr<http::Application> make_application(App& shared);

}  // namespace webserver::main
