#include "main/api.hpp"

#include <string>

#include "main/login.hpp"
#include "settings.hpp"
#include "util/json.hpp"

namespace webserver::main {

namespace {

http::Response json(int status, std::string body) {
    http::Response r = http::Response::with_body(status, "application/json", std::move(body));
    r.headers().set("Cache-Control", "no-store");
    return r;
}

http::Response not_logged_in() { return json(401, R"({"error":"login required"})"); }

}  // namespace

http::Response session_route(const http::Request& request) {
    const Access a = access(request);
    if (!a.logged_in()) return not_logged_in();
    util::json::Writer w;
    w.begin_object();
    w.key("user").string(LOGIN.snapshot().user);
    w.key("privileged").boolean(a.privileged());
    w.key("privileged_user").string(settings::PRIVILEGED_USER);
    w.end_object();
    return json(200, w.take());
}

}  // namespace webserver::main
