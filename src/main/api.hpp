// The read-only interface the pages' script uses beside the device's own routes: JSON,
// never cached, and a 401 with a JSON error (never the redirect page) without a login (the
// outcome of a web-server update aside, see update_route).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/regex.hpp"
#include "http/application.hpp"
#include "http/router.hpp"
#include "util/json.hpp"

namespace webserver::main {

struct App;

// A JSON answer: its type, and Cache-Control: no-store.
http::Response json_answer(int status, std::string body);
// The error answer of every JSON route: {"error": text}, and `more` members after it.
http::Response json_error(int status, std::string_view text, const nlohmann::ordered_json& more);
http::Response json_error(int status, std::string_view text);
// 401 {"error":"login required"}.
http::Response not_logged_in();

// The bodies JSON routes read: at most as large as a text form.
inline constexpr std::uint64_t kJsonBodyLimit = 64 * 1024;

// A route whose body is one JSON object: sent as application/json, at most kJsonBodyLimit
// bytes, containers at most `max_depth` deep (the object itself is 1), as util::json reads it.
// Anything else is answered 415 or 400 with a JSON error, and the handler never runs.
using JsonHandler = std::function<http::Answer(const http::Request&, const nlohmann::json& body)>;
http::BodyHandler json_route(JsonHandler handler, std::size_t max_depth = 1);

// Changed lines as every JSON route shows them: [{"file", "before", "after"}].
nlohmann::ordered_json changes_json(const std::vector<backend::LineChange>& changes);

// GET /api/session: who is logged in, and whether that account is the privileged one.
http::Response session_route(App& app, const http::Request& request);
// GET /api/state: the configuration as the daemons' files hold it, the versions, the system
// figures and the network interfaces. Reads only; a file it cannot read leaves its values null
// (and for the daemons' files says why).
http::Answer state_route(App& app, const http::Request& request);
// GET /api/series: the sampled last hour, {"interval_s", "samples": [{"t", "cpu", "mem_used",
// "mem_available", "interfaces": {name: {"rx_bps", "tx_bps", "errors"}}}]}, oldest first. With
// ?since=<t> only the samples after t; a t ahead of the newest sample (the clock was set back,
// or the server started again) gives them all, for the page to start over.
http::Answer series_route(App& app, const http::Request& request);
// GET /api/state/sfp: the SFP port's speed, read from the register on request only.
// The metrics page, for a login.
http::Answer metrics_route(App& app, const http::Request& request);
http::Answer sfp_state_route(App& app, const http::Request& request);
// GET /api/history: the recorded changes, newest first, each with whether it can be reverted
// and whether its revert needs the privileged account.
http::Answer history_route(App& app, const http::Request& request);
// GET /api/update/<ticket>: the version that answers and the outcome of the web-server update
// that ticket names. No login: the update restarts the server, and a login never survives
// that; the ticket, which only the update's own answer carried, stands in for one.
http::Answer update_route(App& app, const http::Request& request);

}  // namespace webserver::main
