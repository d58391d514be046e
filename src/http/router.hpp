// A route table as data: guarded routes, plain resources, scopes and static mounts, tried in
// registration order. It knows nothing of the protocol that carried the request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http/application.hpp"

namespace webserver::http {

using Handler = std::function<Answer(const Request&)>;
// For routes that read a body: builds the reader that will produce the response, or answers
// from the head alone (a refusal that need not wait for the body).
using BodyHandler = std::function<Dispatch(const Request&)>;

// Whether a route runs a command or changes state. A request sent by a page of another site
// (its Origin field, or without one its Sec-Fetch-Site field, says so) is answered 403 before
// the handler runs when the route acts or its method is neither GET nor HEAD: a browser
// attaches the login cookie to such requests, and the user never asked for them. Requests
// without either field (scripts, command-line clients) are not affected.
enum class Effect : std::uint8_t { Reads, Acts };

struct Route {
    Method method;
    std::string path;
    std::variant<Handler, BodyHandler> target;
    Effect effect = Effect::Reads;
};

// The request comes from a page of another site than the one it is sent to.
bool from_another_site(const Request& request);

class StaticFiles;

class Router final : public Application {
public:
    Router();
    ~Router() override;
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Matches path and method together; any other method falls through to later entries.
    Router& guarded(Route route);
    // Matches by path; a wrong method is answered 405 with an empty body.
    Router& resource(Route route);
    // Matches every path below prefix; inside, path and method must both match, else 404. A
    // route whose path ends in "/*" takes every path below it (its handler reads the rest).
    Router& scope(std::string prefix, std::vector<Route> routes);
    // Asked before a mount serves a file; a response it returns refuses the request.
    using Gate = std::function<std::optional<Response>(const Request&)>;

    // NoStore: every answer of the mount, refusals included, carries Cache-Control: no-store,
    // so nothing it served stays in a browser's cache for the next person at that browser.
    // Day: what the mount served may be used for a day without asking again.
    enum class Caching { Default, NoStore, Day };

    // Serves files below dir for GET and HEAD (other methods 405). A missing directory is
    // logged at error level now; its requests then get 404.
    Router& mount(std::string prefix, std::filesystem::path dir, Gate gate = {},
                  Caching caching = Caching::Default);

    // Anything unmatched: 404 with an empty body. Duplicate paths are rejected when added
    // (std::logic_error), so a table with a typo fails at start-up, not at request time.
    Dispatch dispatch(const Request& request) override;

private:
    struct Entry;
    void check_route(const Route& route, bool resource) const;
    std::vector<Entry> entries_;
};

}  // namespace webserver::http
