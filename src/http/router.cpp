/*
 * Keeps the route table as one list of entries of four kinds and answers a request by walking that
 * list until an entry takes it. Registration does the checking: it strips prefixes, builds full
 * paths and throws on duplicates, so dispatch has only strings and methods to compare. A guarded
 * entry lets a mismatch pass on, while a resource, scope or mount whose path fits ends the walk,
 * so registration order decides between overlapping entries. Route handlers run through call(),
 * which first refuses cross-site requests; mounts run their gate and then serve_static() instead.
 */
#include "http/router.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "http/log.hpp"
#include "http/static_files.hpp"

namespace webserver::http {

struct Router::Entry {
    // Holds the same data as Resource; the separate type is what tells dispatch() to go on to
    // later entries when the method differs.
    struct Guarded {
        Route route;
    };
    struct Resource {
        Route route;
    };
    struct Scope {
        std::string prefix;
        std::vector<Route> routes;  // paths made full at registration
    };
    struct Mount {
        std::string prefix;
        StaticRoot root;  // canonical when present
        // Fixed at registration: a directory created later still gets 404 for GET and HEAD.
        bool present;
        Gate gate;
        Caching caching;
    };
    std::variant<Guarded, Resource, Scope, Mount> kind;
};

namespace {

std::string_view method_name(Method m) noexcept {
    switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Connect: return "CONNECT";
    case Method::Options: return "OPTIONS";
    case Method::Trace: return "TRACE";
    case Method::Patch: return "PATCH";
    case Method::Other: break;
    }
    return "OTHER";
}

// A route's path takes the same path, or, ending in "/*", every path below it.
bool matches(std::string_view route, std::string_view path) noexcept {
    if (route == path) return true;
    if (!route.ends_with("/*")) return false;
    route.remove_suffix(1);
    return path.size() > route.size() && path.starts_with(route);
}

// The prefix itself or anything below it: "/config" takes "/config/vlan", not "/configx".
bool under(std::string_view path, std::string_view prefix) noexcept {
    // The index is in range because starts_with() has held and the sizes differ. An empty prefix
    // takes every path that begins with a slash.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

Dispatch answer(Response r) {
    Dispatch d;
    d.answer.emplace(std::move(r));
    return d;
}

// Both views point into the parsed text, or at a literal for a default port, so the text must
// outlive them.
struct Authority {
    std::string_view host;
    std::string_view port;
};

// host[:port], the host perhaps a bracketed IPv6 literal; the port defaults to the scheme's.
std::optional<Authority> split_authority(std::string_view text, std::string_view scheme) {
    Authority a{text, {}};
    std::size_t colon = std::string_view::npos;
    // Colons inside the brackets belong to the address: "[::1]:8080" splits into "[::1]" and
    // "8080", while "[::1]x" is refused.
    if (text.starts_with('[')) {
        auto end = text.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        if (end + 1 < text.size()) {
            if (text[end + 1] != ':') return std::nullopt;
            colon = end + 1;
        }
    } else {
        // With several colons the rest lands in the port, as "b:c" for "a:b:c", and the digit
        // check below refuses it.
        colon = text.find(':');
    }
    if (colon != std::string_view::npos) {
        a.host = text.substr(0, colon);
        a.port = text.substr(colon + 1);
    }
    if (a.host.empty()) return std::nullopt;
    // RFC 3986 6.2.3: an empty port is the default one.
    if (a.port.empty()) a.port = scheme == "https" ? "443" : "80";
    // Ports are compared as text, so "0443" must become "443". The minimum keeps one digit of
    // "000", and the default set above ensures the size is not zero here.
    a.port.remove_prefix(std::min(a.port.find_first_not_of('0'), a.port.size() - 1));
    for (char c : a.port)
        if (c < '0' || c > '9') return std::nullopt;
    return a;
}

// RFC 6454 5: two origins are the same when scheme, host and port are. Ours is the scheme the
// request came by and its Host (HTTP/2: :authority); "null" and anything unparsable differ.
bool same_origin(std::string_view origin, const Request& request) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = origin.substr(0, sep);
    if (!iequals(scheme, request.scheme())) return false;
    auto host = request.header("Host");
    if (!host) return false;
    auto theirs = split_authority(origin.substr(sep + 3), request.scheme());
    auto ours = split_authority(*host, request.scheme());
    return theirs && ours && iequals(theirs->host, ours->host) && theirs->port == ours->port;
}

bool acts(const Route& route) noexcept {
    return route.effect == Effect::Acts ||
           (route.method != Method::Get && route.method != Method::Head);
}

Response cross_site_refusal() {
    return Response::with_body(403, "text/plain; charset=utf-8",
                               "Refused: the request was sent from another site.");
}

Dispatch call(const Route& route, const Request& request) {
    // Before the handler and before any body is read: a refused request runs nothing.
    if (acts(route) && from_another_site(request)) return answer(cross_site_refusal());
    // A BodyHandler builds the whole Dispatch itself, perhaps with a reader for the body; a plain
    // Handler's result only needs wrapping.
    if (const auto* b = std::get_if<BodyHandler>(&route.target)) return (*b)(request);
    Dispatch d;
    d.answer.emplace(std::get<Handler>(route.target)(request));
    return d;
}

[[noreturn]] void duplicate(std::string_view what, std::string_view path) {
    throw std::logic_error("duplicate " + std::string(what) + " " + std::string(path));
}

// Makes "/config/" and "/config" one prefix, so the duplicate checks see them as equal. "/"
// becomes the empty prefix.
std::string strip_trailing_slash(std::string prefix) {
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix;
}

}  // namespace

// Origin decides alone when it is present; Sec-Fetch-Site counts only without it. There
// "same-site" is another site too, since a sibling subdomain is a different origin.
bool from_another_site(const Request& request) {
    if (auto origin = request.header("Origin")) return !same_origin(*origin, request);
    // Fetch metadata, sent by browsers that leave Origin out of some requests.
    if (auto site = request.header("Sec-Fetch-Site")) return *site != "same-origin" && *site != "none";
    return false;
}

// Defaulted here, not in the header, because the vector needs Entry complete to destroy or move
// its elements.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Rejects a route that an earlier one already answers: the same method and path anywhere in
// the table, or a second resource on one path.
void Router::check_route(const Route& route, bool resource) const {
    auto same = [&](const Route& r) { return r.method == route.method && r.path == route.path; };
    for (const Entry& e : entries_) {
        if (const auto* g = std::get_if<Entry::Guarded>(&e.kind)) {
            if (same(g->route)) duplicate(method_name(route.method), route.path);
        } else if (const auto* r = std::get_if<Entry::Resource>(&e.kind)) {
            if (same(r->route)) duplicate(method_name(route.method), route.path);
            // A second resource could never run: the first already answers 405 for every other
            // method.
            if (resource && r->route.path == route.path) duplicate("resource", route.path);
        } else if (const auto* s = std::get_if<Entry::Scope>(&e.kind)) {
            for (const Route& sr : s->routes)
                if (same(sr)) duplicate(method_name(route.method), route.path);
        }
    }
}

Router& Router::guarded(Route route) {
    check_route(route, false);
    entries_.push_back({Entry::Guarded{std::move(route)}});
    return *this;
}

Router& Router::resource(Route route) {
    check_route(route, true);
    entries_.push_back({Entry::Resource{std::move(route)}});
    return *this;
}

Router& Router::scope(std::string prefix, std::vector<Route> routes) {
    prefix = strip_trailing_slash(std::move(prefix));
    for (const Entry& e : entries_)
        if (const auto* s = std::get_if<Entry::Scope>(&e.kind); s && s->prefix == prefix)
            duplicate("scope", prefix);
    // Filled aside and added last, so a duplicate among the routes throws with the table
    // unchanged.
    Entry::Scope scope{prefix, {}};
    scope.routes.reserve(routes.size());
    for (Route& r : routes) {
        r.path = prefix + r.path;
        check_route(r, false);
        // check_route() sees only entries already in the table, not the earlier routes of this
        // scope.
        for (const Route& earlier : scope.routes)
            if (earlier.method == r.method && earlier.path == r.path)
                duplicate(method_name(r.method), r.path);
        scope.routes.push_back(std::move(r));
    }
    entries_.push_back({std::move(scope)});
    return *this;
}

Router& Router::mount(std::string prefix, std::filesystem::path dir, Gate gate, Caching caching) {
    prefix = strip_trailing_slash(std::move(prefix));
    for (const Entry& e : entries_)
        if (const auto* m = std::get_if<Entry::Mount>(&e.kind); m && m->prefix == prefix)
            duplicate("mount", prefix);
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::absolute(dir, ec);
    if (ec) resolved = dir;
    bool present = std::filesystem::is_directory(resolved, ec);
    if (present) {
        // If this fails, the absolute path stays in use.
        auto canonical = std::filesystem::canonical(resolved, ec);
        if (!ec) resolved = std::move(canonical);
    } else {
        log::error(log::kAppTarget, "Static files directory " + resolved.string() +
                                        " for " + prefix + " does not exist");
    }
    entries_.push_back(
        {Entry::Mount{std::move(prefix), StaticRoot(std::move(resolved)), present, std::move(gate),
                      caching}});
    return *this;
}

Dispatch Router::dispatch(const Request& request) {
    const std::string_view path = request.path();
    const Method method = request.method();
    for (const Entry& e : entries_) {
        if (const auto* g = std::get_if<Entry::Guarded>(&e.kind)) {
            if (g->route.path == path && g->route.method == method) return call(g->route, request);
        } else if (const auto* r = std::get_if<Entry::Resource>(&e.kind)) {
            if (r->route.path != path) continue;
            if (r->route.method == method) return call(r->route, request);
            Response refused(405);
            refused.headers().add("Allow", std::string(method_name(r->route.method)));
            return answer(std::move(refused));
        } else if (const auto* s = std::get_if<Entry::Scope>(&e.kind)) {
            if (!under(path, s->prefix)) continue;
            for (const Route& sr : s->routes)
                if (matches(sr.path, path) && sr.method == method) return call(sr, request);
            // The scope owns its prefix: later entries are not tried, even if one would match.
            return answer(Response(404));
        } else if (const auto* m = std::get_if<Entry::Mount>(&e.kind)) {
            if (!under(path, m->prefix)) continue;
            std::optional<Response> refused;
            if (m->gate) refused = m->gate(request);
            // The gate's refusal comes first, even for a missing directory. Other methods on a
            // missing directory still reach serve_static() for their 405. The prefix is cut off,
            // so "/web/a.css" under "/web" is passed as "/a.css".
            Response r = refused ? std::move(*refused)
                         : !m->present && (method == Method::Get || method == Method::Head)
                             ? Response(404)
                             : serve_static(request, m->root, path.substr(m->prefix.size()));
            if (m->caching == Caching::NoStore) r.headers().set("Cache-Control", "no-store");
            // The status test keeps a 404 or a gate's 403 from being reused for a day; a 304
            // passes it and renews the browser's copy.
            if (m->caching == Caching::Day && r.status() < 400) r.headers().set("Cache-Control", "max-age=86400");
            return answer(std::move(r));
        }
    }
    return answer(Response(404));
}

}  // namespace webserver::http
