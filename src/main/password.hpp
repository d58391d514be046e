// Changing a password: the Password page of a logged-in account, and the step that a login
// refused for an expired password leads to.
#pragma once

#include <string_view>

#include "backend/password.hpp"
#include "http/application.hpp"
#include "util/json.hpp"

namespace webserver::main {

struct App;

inline constexpr std::string_view kPasswordPage = "./web/templates/password.html";

// GET /password: the page, for any logged-in account; the redirect page otherwise.
http::Response password_page(App& app, const http::Request& request);

// POST /api/password, a JSON object of strings. {"current", "new"} with a login changes the
// login's own password; {"user", "current", "new"} needs no login and changes only a password
// that has expired or must be changed. The current password is checked as a login checks it:
// in turn, slowed down after failures, and every refusal after the check answered no sooner
// than kRefusalFloor after the request arrived. The login in force stays as it is.
http::Answer password_route(App& app, const http::Request& request, const nlohmann::json& body);

// The answer to an outcome: 200 {"outcome": "success", "message"}, or the status and
// {"error", "rule"} of the rule the change broke (a failure of the device: {"error"} alone).
http::Response password_answer(const backend::PasswordOutcome& outcome);

}  // namespace webserver::main
