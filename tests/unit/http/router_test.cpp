/*
 * Tests how a request finds its handler by path, method and order of registration, through guarded
 * routes, resources, scopes and mounted directories. dispatch returns either a finished answer or
 * a body reader that answers once the body has ended; many tests reduce both to one word with
 * outcome. The later tests cover requests sent from other sites, the gate in front of a mount and
 * its caching mark. Mounts are tested on real temporary directories.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "http/log.hpp"

namespace webserver::http {
namespace {

namespace fs = std::filesystem;

// The handler answers with its own name, so the response text tells which route ran.
Handler named(std::string name) {
    return [name](const Request&) { return Response::with_body(200, "text/plain", name); };
}

// Stands for a route that takes a body: it discards the data and gives its name only in on_end, so
// seeing the name proves that dispatch handed out this reader.
class NamedReader final : public BodyReader {
public:
    explicit NamedReader(std::string name) : name_(std::move(name)) {}
    std::uint64_t limit() const noexcept override { return 1024; }
    void on_data(std::string_view) override {}
    Answer on_end(const Request&) override { return Response::with_body(200, "text/plain", name_); }

private:
    std::string name_;
};

// Each request gets a new reader, as the Dispatch owns it. answer stays empty because a body route
// has none until the body has ended.
BodyHandler reader(std::string name) {
    return [name](const Request&) {
        return Dispatch{.answer = std::nullopt, .body = std::make_unique<NamedReader>(name)};
    };
}

// The request carries no headers, so it has neither Origin nor Sec-Fetch-Site and is not taken for
// one from another site, even as a POST.
Request make(std::string method, std::string target) {
    return Request(std::move(method), std::move(target), Version::Http11, {}, "127.0.0.1");
}

// The answer as one word: the handler's name, "body:<name>" for a body route, else the status.
std::string outcome(Router& router, std::string method, std::string target) {
    // Kept in a variable because on_end needs the same request again after dispatch.
    Request request = make(std::move(method), std::move(target));
    Dispatch d = router.dispatch(request);
    // Exactly one of the two is set. The lines below rely on this when they read the answer
    // without testing it.
    EXPECT_NE(d.answer.has_value(), bool(d.body));
    if (d.body) return "body:" + d.body->on_end(request).response().text();
    // A refusal shows up as its number, so a test handler has to answer 200 for its name to be
    // seen.
    if (d.answer->response().status() != 200) return std::to_string(d.answer->response().status());
    if (d.answer->response().has_file()) return "file";
    return d.answer->response().text();
}

class RouterTable : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "router_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "templates");
        std::ofstream(dir_ / "templates" / "login.html") << "<html></html>";

        // /update and /config are each registered twice: the resource takes the exact path, the
        // scope what lies below it. That is why POST /config gets the resource's 405 and not the
        // 404 of a scope.
        router_.guarded({Method::Get, "/", named("index")})
            .resource({Method::Post, "/login", named("login_route")})
            .resource({Method::Get, "/update", named("update_page")})
            .scope("/update", {{Method::Get, "/avb", named("avb_update_page")},
                               {Method::Post, "/avb/avbupdate", reader("upload_route")}})
            .resource({Method::Get, "/config", named("config_page")})
            .scope("/config", {{Method::Get, "/vlan", named("vlan_page")},
                               {Method::Post, "/vlan_post", reader("vlan_route")},
                               {Method::Post, "/apply/*", named("apply_route")}})
            .resource({Method::Get, "/logout", named("logout")})
            .mount("/web/templates", dir_ / "templates");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    Router router_;
};

// A wrong method gives a different result for each kind of route: 405 on a resource or mount (GET
// /login), 404 inside a scope (GET /config/vlan_post), and on a guarded route a fall through to
// later entries, here to 404 (POST /). Paths compare exactly and with case, without the query, so
// /login/ and /Login match nothing. A prefix must end at a slash: /configx is not in /config.
TEST_F(RouterTable, DispatchesByPathAndMethod) {
    struct Case {
        std::string method;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"GET", "/", "index"},
        {"GET", "/?lang=de", "index"},
        {"POST", "/", "404"},  // the guard lets it fall through to nothing
        {"HEAD", "/", "404"},
        {"POST", "/login", "login_route"},
        {"GET", "/login", "405"},
        {"GET", "/login/", "404"},
        {"GET", "/Login", "404"},
        {"GET", "/update", "update_page"},
        {"GET", "/update/avb", "avb_update_page"},
        {"POST", "/update/avb/avbupdate", "body:upload_route"},
        {"GET", "/update/avb/avbupdate", "404"},
        {"GET", "/config", "config_page"},
        {"GET", "/config?x=1", "config_page"},
        {"POST", "/config", "405"},
        {"GET", "/config/", "404"},
        {"GET", "/config/vlan", "vlan_page"},
        {"GET", "/config/vlan/", "404"},
        {"GET", "/config/vlan_post", "404"},  // wrong method inside a scope
        {"POST", "/config/vlan_post", "body:vlan_route"},
        {"POST", "/config/vlan_post?a=b", "body:vlan_route"},
        {"GET", "/config/nothing", "404"},
        {"POST", "/config/apply/7/confirm", "apply_route"},  // everything below "/*"
        {"POST", "/config/apply/x", "apply_route"},
        {"POST", "/config/apply/", "404"},
        {"POST", "/config/apply", "404"},
        {"POST", "/config/applyx/1", "404"},
        {"GET", "/config/apply/7/confirm", "404"},
        {"GET", "/configx", "404"},
        {"GET", "/logout", "logout"},
        {"GET", "/nothing", "404"},
        {"GET", "/web/templates/login.html", "file"},
        {"HEAD", "/web/templates/login.html", "file"},
        {"POST", "/web/templates/login.html", "405"},
        {"GET", "/web/templates", "404"},
        {"GET", "/web/templates/", "404"},
        {"GET", "/web/templates/.hidden", "400"},
        {"GET", "/web/templates/../templates/login.html", "400"},  // climbs above the mount
        {"GET", "/web/templatesx/login.html", "404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_EQ(outcome(router_, c.method, c.target), c.expected);
    }
}

TEST_F(RouterTable, RefusalsHaveEmptyBodiesAndAllow) {
    // The request is a temporary and gone by the next line, so the answer has to stand without it.
    Dispatch wrong = router_.dispatch(make("GET", "/login"));
    ASSERT_TRUE(wrong.answer);
    EXPECT_EQ(wrong.answer->response().status(), 405);
    EXPECT_EQ(wrong.answer->response().headers().get("Allow"), "POST");
    EXPECT_EQ(wrong.answer->response().body_size(), 0u);

    // A mount serves GET and HEAD only, and its 405 says so in Allow.
    Dispatch mount = router_.dispatch(make("DELETE", "/web/templates/login.html"));
    ASSERT_TRUE(mount.answer);
    EXPECT_EQ(mount.answer->response().headers().get("Allow"), "GET, HEAD");

    // An unknown path and a wrong method inside a scope must look the same: a bare 404 with no
    // Allow, which would give away that the path exists.
    for (const char* target : {"/nothing", "/config/vlan_post"}) {
        Dispatch d = router_.dispatch(make("GET", target));
        ASSERT_TRUE(d.answer);
        EXPECT_EQ(d.answer->response().status(), 404);
        EXPECT_EQ(d.answer->response().body_size(), 0u);
        EXPECT_TRUE(d.answer->response().headers().empty());
    }
}

TEST(Router, FirstMatchingEntryInRegistrationOrderWins) {
    Router router;
    // PUT /a passes the guard, which is for GET, and reaches the resource; that owns the path
    // whatever the method and answers 405. GET /s/y stops at the scope, although a resource for
    // this very path is registered behind it. Two guards may share a path if their methods differ.
    router.guarded({Method::Get, "/a", named("guarded")})
        .resource({Method::Post, "/a", named("resource")})
        .scope("/s", {{Method::Get, "/x", named("scoped")}})
        .resource({Method::Get, "/s/y", named("behind the scope")})
        .guarded({Method::Get, "/b", named("first guard")})
        .guarded({Method::Post, "/b", named("second guard")});
    EXPECT_EQ(outcome(router, "GET", "/a"), "guarded");
    EXPECT_EQ(outcome(router, "POST", "/a"), "resource");
    EXPECT_EQ(outcome(router, "PUT", "/a"), "405");
    EXPECT_EQ(outcome(router, "GET", "/s/x"), "scoped");
    EXPECT_EQ(outcome(router, "GET", "/s/y"), "404");  // the scope takes it, no fall-through
    EXPECT_EQ(outcome(router, "GET", "/b"), "first guard");
    EXPECT_EQ(outcome(router, "POST", "/b"), "second guard");
}

TEST(Router, DuplicateRegistrationsThrow) {
    // Resources clash on the path alone: the first answers 405 to other methods, so a second could
    // never be reached. Guards clash only when path and method are both equal. Routes in a scope
    // count with their full path, so /v in /c repeats the resource /c/v. Two scopes with one
    // prefix clash even if their routes differ, since the first would take every request below it.
    const std::pair<std::string_view, std::function<void(Router&)>> cases[] = {
        {"two guards", [](Router& r) {
             r.guarded({Method::Get, "/x", named("a")}).guarded({Method::Get, "/x", named("b")});
         }},
        {"guard and resource", [](Router& r) {
             r.guarded({Method::Get, "/x", named("a")}).resource({Method::Get, "/x", named("b")});
         }},
        {"two resources on one path", [](Router& r) {
             r.resource({Method::Get, "/x", named("a")}).resource({Method::Post, "/x", named("b")});
         }},
        {"scope repeats a resource", [](Router& r) {
             r.resource({Method::Get, "/c/v", named("a")})
                 .scope("/c", {{Method::Get, "/v", named("b")}});
         }},
        {"twice in one scope", [](Router& r) {
             r.scope("/c", {{Method::Post, "/v", named("a")}, {Method::Post, "/v", named("b")}});
         }},
        {"two scopes", [](Router& r) {
             r.scope("/c", {{Method::Get, "/v", named("a")}})
                 .scope("/c", {{Method::Get, "/w", named("b")}});
         }},
        {"two mounts", [](Router& r) { r.mount("/m", "/nonexistent-a").mount("/m", "/nonexistent-b"); }},
    };
    // The mounts in the last case name missing directories, which mount logs as errors; logging is
    // off to keep them out of the test output.
    log::init("off", "never");
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        // A fresh router for each case, so that no route left from one can cause the throw
        // expected of the next.
        Router router;
        EXPECT_THROW(build(router), std::logic_error);
    }
    // Near misses that must be accepted: guard and resource share /x but not the method, and /c
    // inside the scope /c is /c/c in full, not the resource /c.
    Router fine;
    EXPECT_NO_THROW(fine.guarded({Method::Get, "/x", named("a")})
                        .resource({Method::Post, "/x", named("b")})
                        .resource({Method::Get, "/c", named("c")})
                        .scope("/c", {{Method::Post, "/c", named("d")}}));
    // The log filter is shared by the whole process, so it is turned on again for the tests that
    // follow.
    log::init("info", "never");
}

TEST(Router, RequestsFromAnotherSiteRunNothingWhereTheyAct) {
    int ran = 0;
    // Counts handler runs through a reference to ran. The vlan route uses a reader instead and
    // does not raise the count.
    auto counted = [&ran](const Request&) {
        ++ran;
        return Response::with_body(200, "text/plain", "ran");
    };
    Router router;
    // POST routes are protected without any mark; a GET route only when registered with
    // Effect::Acts, as /reboot is. /config is a plain GET and stays open to links from elsewhere.
    router.resource({Method::Post, "/login", counted})
        .resource({Method::Get, "/reboot", counted, Effect::Acts})
        .resource({Method::Get, "/config", counted})
        .scope("/config", {{Method::Post, "/vlan_post", reader("vlan_route")}});

    struct Case {
        // Gives the scheme that Origin must match and the port implied when none is written: 443
        // if true, 80 if false.
        bool secure;
        const char* host;  // nullptr: no Host field
        const char* origin;
        const char* fetch_site;
        // Whether the request counts as coming from another site, so that acting routes must
        // refuse it.
        bool cross;
    };
    // Origin must equal the request's own scheme, host and port, with letter case ignored and
    // implied ports filled in. Over https a Host without a port agrees with an Origin ending in
    // :443; over http the same ending differs from the implied 80. The host is compared whole, so
    // a longer name that merely begins with it is foreign. An Origin of "null", or any Origin when
    // Host is absent, matches nothing.
    const Case cases[] = {
        {false, "10.0.0.2", nullptr, nullptr, false},  // scripts send neither field
        {false, "10.0.0.2", "http://10.0.0.2", nullptr, false},
        {true, "10.0.0.2", "https://10.0.0.2", nullptr, false},
        {true, "10.0.0.2", "https://10.0.0.2:443", nullptr, false},
        {true, "10.0.0.2:443", "https://10.0.0.2", nullptr, false},
        {false, "10.0.0.2:80", "http://10.0.0.2", nullptr, false},
        {false, "Switch.local", "http://switch.LOCAL", nullptr, false},
        {true, "[fe80::1]", "https://[fe80::1]", nullptr, false},
        {true, "10.0.0.2", "http://10.0.0.2", nullptr, true},  // the scheme differs
        {false, "10.0.0.2", "https://10.0.0.2", nullptr, true},
        {true, "10.0.0.2", "https://10.0.0.2:8443", nullptr, true},
        {false, "10.0.0.2", "http://10.0.0.2:443", nullptr, true},
        {true, "10.0.0.2", "https://evil.example", nullptr, true},
        {true, "10.0.0.2", "https://10.0.0.2.evil.example", nullptr, true},
        {true, "10.0.0.2", "null", nullptr, true},
        {true, nullptr, "https://10.0.0.2", nullptr, true},
        // Origin, when sent, decides; Sec-Fetch-Site only stands in for it.
        {true, "10.0.0.2", "https://evil.example", "same-origin", true},
        {true, "10.0.0.2", "https://10.0.0.2", "cross-site", false},
        {true, "10.0.0.2", nullptr, "same-origin", false},
        {true, "10.0.0.2", nullptr, "none", false},  // typed into the address bar
        {true, "10.0.0.2", nullptr, "same-site", true},
        {true, "10.0.0.2", nullptr, "cross-site", true},
    };
    const std::pair<const char*, const char*> acting[] = {
        {"POST", "/login"}, {"GET", "/reboot"}, {"POST", "/config/vlan_post"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.secure ? "https " : "http ") + (c.host ? c.host : "-") + " " +
                     (c.origin ? c.origin : "-") + " " + (c.fetch_site ? c.fetch_site : "-"));
        // A null entry leaves the field out altogether, which is a different case from an Origin
        // whose text is "null". The headers are built anew on each call because the request takes
        // them over.
        auto request = [&](const char* method, const char* target) {
            Headers h;
            if (c.host) h.add("Host", c.host);
            if (c.origin) h.add("Origin", c.origin);
            if (c.fetch_site) h.add("Sec-Fetch-Site", c.fetch_site);
            return Request(method, target, Version::Http11, std::move(h), "", c.secure);
        };
        for (const auto& [method, target] : acting) {
            SCOPED_TRACE(target);
            // The three routes share one counter, so it starts from zero for each.
            ran = 0;
            Dispatch d = router.dispatch(request(method, target));
            if (c.cross) {
                // Refused from the head: no body is read, no handler runs.
                ASSERT_TRUE(d.answer);
                EXPECT_FALSE(d.body);
                EXPECT_EQ(d.answer->response().status(), 403);
                EXPECT_EQ(d.answer->response().headers().get("Content-Type"),
                          "text/plain; charset=utf-8");
                EXPECT_FALSE(d.answer->response().text().empty());
            } else {
                // d.body is tested first: the vlan route returns a reader, and then there is no
                // answer to look into.
                EXPECT_TRUE(d.body || d.answer->response().status() == 200);
            }
            // Reads as (d.answer && !c.cross) ? 1 : 0. An allowed /login or /reboot runs its
            // handler once; a refusal runs none, and neither does the vlan route, which has a
            // reader but no answer yet.
            EXPECT_EQ(ran, d.answer && !c.cross ? 1 : 0);
        }
        // A page that only shows something is served whoever links to it.
        ran = 0;
        Dispatch page = router.dispatch(request("GET", "/config"));
        EXPECT_EQ(page.answer->response().status(), 200);
        EXPECT_EQ(ran, 1);
    }
}

TEST(Router, MissingMountDirectoryIsLoggedAndAnswers404) {
    // Set here so that errors are written whatever filter an earlier test left behind.
    log::init("info", "never");
    const std::string dir = "/nonexistent-router-test-dir";
    ::testing::internal::CaptureStderr();
    Router router;
    // A missing directory is no reason to throw: the error is logged and the mount is registered
    // all the same.
    router.mount("/web/fonts", dir);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
    EXPECT_NE(logged.find(dir), std::string::npos) << logged;
    // The mount still owns its prefix: files below it are 404, and a wrong method is 405 just as
    // with a directory that exists.
    EXPECT_EQ(outcome(router, "GET", "/web/fonts/a.woff"), "404");
    EXPECT_EQ(outcome(router, "POST", "/web/fonts/a.woff"), "405");
}

TEST(Router, MountResolvesRelativeDirectoryAtRegistration) {
    std::string tmpl = (fs::temp_directory_path() / "router_cwd.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path base = tmpl;
    fs::create_directories(base / "web" / "public");
    std::ofstream(base / "web" / "public" / "top.log") << "top";
    // The working directory belongs to the whole process, so it is remembered here and put back
    // for the tests that follow.
    fs::path old = fs::current_path();
    fs::current_path(base);
    Router router;
    router.mount("/web/public", "./web/public");
    fs::current_path(old);  // a later change of directory does not move the mount
    EXPECT_EQ(outcome(router, "GET", "/web/public/top.log"), "file");
    fs::remove_all(base);
}

TEST(Router, MountGateRefusesBeforeAnyFileIsTouched) {
    std::string tmpl = (fs::temp_directory_path() / "router_gate.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path base = tmpl;
    std::ofstream(base / "sysinfo.log") << "x";
    Router router;
    // The gate returns nullopt to let a request through, or a response that becomes the answer. It
    // refuses with status 200 here because outcome shows the text only for a 200; a 403 would
    // appear as a number.
    router.mount("/web/public", base, [](const Request& r) -> std::optional<Response> {
        if (r.header("X-Allowed")) return std::nullopt;
        return Response::with_body(200, "text/plain", "refused");
    });
    EXPECT_EQ(outcome(router, "GET", "/web/public/sysinfo.log"), "refused");
    // The gate also answers for what would otherwise be 400, 404 or 405.
    EXPECT_EQ(outcome(router, "GET", "/web/public/.hidden"), "refused");
    EXPECT_EQ(outcome(router, "GET", "/web/public/missing"), "refused");
    EXPECT_EQ(outcome(router, "POST", "/web/public/sysinfo.log"), "refused");

    Headers h;
    h.add("X-Allowed", "1");
    // outcome sends no headers, so the request that passes the gate is built by hand.
    Request allowed("GET", "/web/public/sysinfo.log", Version::Http11, std::move(h), "");
    EXPECT_TRUE(router.dispatch(allowed).answer->response().has_file());
    fs::remove_all(base);
}

TEST(Router, NoStoreMountMarksEveryAnswer) {
    std::string tmpl = (fs::temp_directory_path() / "router_nostore.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path base = tmpl;
    std::ofstream(base / "a.tar.gz") << "x";
    Router router;
    // Both mounts serve the same directory, so any difference in the header comes from the mount's
    // options and not from the file.
    router.mount("/web/templates", base)
        .mount("/web/public", base,
               [](const Request& r) -> std::optional<Response> {
                   if (r.header("X-Allowed")) return std::nullopt;
                   return Response::with_body(200, "text/plain", "refused");
               },
               Router::Caching::NoStore);
    auto cache_control = [&](std::string target, bool allowed) {
        Headers h;
        if (allowed) h.add("X-Allowed", "1");
        Request r("GET", std::move(target), Version::Http11, std::move(h), "");
        Dispatch d = router.dispatch(r);
        auto value = d.answer->response().headers().get("Cache-Control");
        // The value is copied into a string because d, which holds the headers, is gone once the
        // lambda returns.
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    // NoStore covers the file, the 404 and the gate's own refusal alike. The mount registered
    // without it sends no Cache-Control for the same file.
    EXPECT_EQ(cache_control("/web/public/a.tar.gz", true), "no-store");
    EXPECT_EQ(cache_control("/web/public/missing", true), "no-store");
    EXPECT_EQ(cache_control("/web/public/a.tar.gz", false), "no-store");
    EXPECT_EQ(cache_control("/web/templates/a.tar.gz", true), std::nullopt);
    fs::remove_all(base);
}

}  // namespace
}  // namespace webserver::http
