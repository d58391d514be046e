// Access levels and the answers of the login and template routes, with the login state set
// directly (a real password check needs the shadow database: see the system tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "main/app.hpp"
#include "main/login.hpp"
#include "main/pages.hpp"
#include "main/password.hpp"
#include "settings.hpp"

namespace fs = std::filesystem;
using namespace webserver;

namespace {

// The list has to hold each name that a row of kPages expects, plus login and redirlog: SetUp
// writes one file per entry, and a page whose template is missing here has no body to compare.
const std::vector<std::string> kTemplates = {
    "login", "landing", "landingdebug", "redirlog", "update", "userupdate", "avbupdate",
    "useravbupdate", "webserverupdate", "userwebserverupdate", "userdebug", "usersettings",
    "uservlan", "useravnumilan", "userdhcpstatic", "usersfpspeed", "settings", "bootloader",
    "ports", "password"};

// Inside this file the plain name LoginState means this fixture; the class under test is spelled
// main::LoginState.
class LoginState : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's directory.
        // Tests of one process reuse the same path, which works because TearDown removes it each
        // time.
        dir_ = fs::temp_directory_path() / ("login_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "web/templates");
        // Each template's body is its own name, so an answer tells which one was served.
        for (const auto& name : kTemplates)
            std::ofstream(dir_ / "web/templates" / (name + ".html")) << name;
        old_ = fs::current_path();
        fs::current_path(dir_);
        logout_state();
    }
    void TearDown() override {
        // Step out before deleting: with the working directory gone, current_path() in the next
        // test's SetUp would fail.
        fs::current_path(old_);
        fs::remove_all(dir_);
        logout_state();
    }

    main::App& app() { return *app_; }
    void logout_state() { app().login.reset({}); }
    // Stands in for a completed login. The four fields are the login flag, the user, the landing
    // page and the token, and reset() replaces them together, so a second call within a test takes
    // over from the first.
    void login_as(const std::string& user, const std::string& token) {
        app().login.reset({true, user,
                     std::string(user == settings::PRIVILEGED_USER ? main::kPrivilegedLandingPage
                                                                   : main::kLandingPage),
                     token});
    }
    // An empty argument sends no Cookie header at all, which is a different case from
    // "login_token=", a header with an empty value. The path stays "/" for each page, since the
    // tests call the handlers directly and no routing takes part.
    static http::Request with_cookie(std::string cookie) {
        http::Headers h;
        if (!cookie.empty()) h.add("Cookie", std::move(cookie));
        return http::Request("GET", "/", http::Version::Http11, std::move(h), "10.0.0.1");
    }
    // Turns an answer into the text it would send, whether it holds that text itself or refers to
    // an open file. For a file, only the announced range is read, from offset for length bytes, so
    // a wrong range shows up as a wrong template name.
    static std::string served(const http::Response& r) {
        EXPECT_EQ(r.status(), 200);
        if (!r.has_file()) return r.text();
        // The cast only gets at the non-const file(). The responses passed in are temporaries or
        // plain locals, none of them declared const.
        auto& f = const_cast<http::Response&>(r).file();
        std::string body(f.length, '\0');
        EXPECT_EQ(::pread(f.fd.get(), body.data(), body.size(), off_t(f.offset)), ssize_t(f.length));
        return body;
    }

    fs::path dir_, old_;
    // Built together with the fixture, so before SetUp changes the working directory, and anew for
    // each test.
    std::unique_ptr<main::App> app_ = main::App::on_device();
};

// The path serves as the trace label and singles out "/", whose logged-out answer differs; it is
// not used to find the handler.
struct PageRow {
    const char* path;
    http::Response (*handler)(main::App&, const http::Request&);
    const char* ordinary;    // template for an ordinary account
    const char* privileged;  // template for the privileged account
};

// Where the two columns are equal, the page does not depend on privilege. The three /settings rows
// give an ordinary account redirlog, the same answer a visitor without a login gets.
const PageRow kPages[] = {
    {"/update", main::update_page, "userupdate", "update"},
    {"/update/avb", main::avb_update_page, "useravbupdate", "avbupdate"},
    {"/update/webserver", main::webserver_update_page, "userwebserverupdate", "webserverupdate"},
    {"/debug", main::debug_page, "userdebug", "userdebug"},
    {"/config", main::config_page, "usersettings", "usersettings"},
    {"/config/vlan", main::vlan_page, "uservlan", "uservlan"},
    {"/config/avnu_milan", main::avnu_milan_page, "useravnumilan", "useravnumilan"},
    {"/config/dhcp_static", main::dhcp_static_page, "userdhcpstatic", "userdhcpstatic"},
    {"/config/sfp_speed", main::sfp_speed_page, "usersfpspeed", "usersfpspeed"},
    {"/settings", main::settings_page, "redirlog", "settings"},
    {"/settings/bootloader", main::bootl_route, "redirlog", "bootloader"},
    {"/settings/ports", main::ports_page, "redirlog", "ports"},
    {"/password", main::password_page, "password", "password"},
    {"/landing", main::landing_route, "landing", "landingdebug"},
    {"/", main::index, "landing", "landingdebug"},
};

TEST_F(LoginState, EveryPageAnswersByAccessLevel) {
    const std::string token(32, 'a');
    for (const auto& row : kPages) {
        SCOPED_TRACE(row.path);
        logout_state();
        // Only "/" shows the login form itself to a visitor; the other pages answer with redirlog.
        const char* logged_out = std::string(row.path) == "/" ? "login" : "redirlog";
        EXPECT_EQ(served(row.handler(app(), with_cookie(""))), logged_out);

        login_as("alice", token);
        EXPECT_EQ(served(row.handler(app(), with_cookie("login_token=" + token))), row.ordinary);
        // Logged in, but this browser lacks the cookie or holds an earlier login's token.
        EXPECT_EQ(served(row.handler(app(), with_cookie(""))), logged_out);
        // The wrong token is as long as the right one, so the refusal must come from its content
        // and not from its length.
        EXPECT_EQ(served(row.handler(app(), with_cookie("login_token=" + std::string(32, 'b')))),
                  logged_out);

        login_as(std::string(settings::PRIVILEGED_USER), token);
        // The token comes second in the header here, so it has to be found among other cookies.
        EXPECT_EQ(served(row.handler(app(), with_cookie("theme=dark; login_token=" + token))),
                  row.privileged);
    }
}

TEST_F(LoginState, PrivilegeNeedsTheExactUserName) {
    const std::string token(32, 'c');
    std::string name(settings::PRIVILEGED_USER);
    // Subtracting 32 turns an ASCII lowercase letter into its capital, as 'a' (97) into 'A' (65),
    // so the privileged name must begin with a lowercase letter. append(name, 1) adds the rest
    // from the second character on.
    const std::string capitalised = std::string(1, char(name[0] - 32)).append(name, 1);
    for (std::string other : {name + "x", name.substr(0, name.size() - 1), capitalised}) {
        login_as(other, token);
        EXPECT_FALSE(main::is_privileged(app(), with_cookie("login_token=" + token))) << other;
        // The near misses are still valid logins; without this line a broken cookie would also
        // make the check above pass.
        EXPECT_TRUE(main::is_logged_in(app(), with_cookie("login_token=" + token))) << other;
    }
}

// The state says logged in but holds an empty token. A bare comparison would find the empty cookie
// equal to it, and likewise a missing cookie that is read as an empty string.
TEST_F(LoginState, EmptyTokenNeverMatches) {
    app().login.reset({true, "alice", std::string(main::kLandingPage), ""});
    EXPECT_FALSE(main::is_logged_in(app(), with_cookie("login_token=")));
    EXPECT_FALSE(main::is_logged_in(app(), with_cookie("")));
}

// A logout ends the login only from the browser that holds it; anyone's logout expires their
// own cookie and answers the login page.
TEST_F(LoginState, OnlyTheHoldersLogoutEndsTheLogin) {
    const std::string token(32, 'd');
    const struct {
        const char* what;
        std::string cookie;
        bool ends;
    } cases[] = {
        {"no cookie", "", false},
        {"another login's token", "login_token=" + std::string(32, 'b'), false},
        {"an empty token", "login_token=", false},
        {"the token in force", "login_token=" + token, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh login, because a logout that succeeds clears the state for
        // the next one.
        login_as("alice", token);
        auto r = main::logout(app(), with_cookie(c.cookie));
        EXPECT_EQ(served(r), "login");
        // Max-Age=0 makes the browser drop the cookie. The path is part of a cookie's identity, so
        // it has to be sent along.
        EXPECT_EQ(r.headers().get("Set-Cookie").value_or(""),
                  "login_token=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
        auto state = app().login.snapshot();
        EXPECT_EQ(state.login, !c.ends);
        EXPECT_EQ(state.user, c.ends ? "" : "alice");
        EXPECT_EQ(state.landing, main::kLandingPage);  // kept either way
        // Asked with the holder's own token whichever cookie the logout carried: in the first
        // three cases the holder must still be logged in.
        EXPECT_EQ(main::is_logged_in(app(), with_cookie("login_token=" + token)), !c.ends);
    }
}

TEST_F(LoginState, AFailedAttemptLeavesTheLoginInForce) {
    const std::string token(32, 'e');
    login_as("alice", token);
    auto request = with_cookie("");
    // login_route may return an answer whose work is still to be done; resolve() carries it
    // through to the finished response.
    auto r = http::resolve(main::login_route(app(), request, {"no_such_user_here", "secret"}), request);
    EXPECT_EQ(served(r), "login");
    // served() has just required status 200, so a failed login is marked by this field and not by
    // the status.
    EXPECT_EQ(r.headers().get("X-Outcome").value_or(""), "failure");
    EXPECT_FALSE(r.headers().contains("Set-Cookie"));
    // The plain failure gives no reason; refusal_name() likewise returns an empty name for
    // Verdict::Failed.
    EXPECT_FALSE(r.headers().contains("X-Login-Refused"));
    auto state = app().login.snapshot();
    EXPECT_TRUE(state.login);
    EXPECT_EQ(state.user, "alice");
    EXPECT_TRUE(main::is_logged_in(app(), with_cookie("login_token=" + token)));
}

// The login ends after the idle limit without a request of its own; the scripts' reads of
// /api do not keep it, anything else its browser asks does.
TEST(LoginIdle, EndsUnusedAndIsKeptByUse) {
    using namespace std::chrono_literals;
    main::LoginState::Clock::time_point now{1000s};
    // The lambda holds now by reference, so adding to now moves the login's clock and nothing has
    // to sleep. The login begins at 1000 s and would end at 1060 s.
    main::LoginState login(1min, [&now] { return now; });
    const std::string token = login.succeed("alice").first;
    EXPECT_EQ(login.idle_left(), 60s);

    // At 1050 s the read without activity leaves 10 s, and the one with activity moves the end to
    // 1110 s.
    now += 50s;
    EXPECT_TRUE(login.access(token, /*activity=*/false).logged_in());
    EXPECT_EQ(login.idle_left(), 10s);
    EXPECT_TRUE(login.access(token, /*activity=*/true).logged_in());
    EXPECT_EQ(login.idle_left(), 60s);
    EXPECT_FALSE(login.access("other", true).logged_in());  // a stranger keeps nothing
    now += 59s;
    // At 1109 s one second is left. This access must not extend it, or the check one second later
    // would still find a login.
    EXPECT_TRUE(login.access(token, false).logged_in());
    now += 1s;
    // At 1110 s the idle time equals the limit exactly, which already counts as over, and activity
    // arriving then does not revive the login.
    EXPECT_FALSE(login.access(token, true).logged_in());
    EXPECT_FALSE(login.snapshot().login);
    EXPECT_EQ(login.idle_left(), std::nullopt);

    // Without a limit a login never ends on its own.
    main::LoginState forever(0min, [&now] { return now; });
    const std::string kept = forever.succeed("alice").first;
    now += 1000h;
    EXPECT_TRUE(forever.access(kept, false).logged_in());
    // nullopt stands for no limit as well as for no login, so it cannot be used to tell whether
    // someone is logged in.
    EXPECT_EQ(forever.idle_left(), std::nullopt);
}

// An attempt that cannot be checked now is told to try again and changes nothing: not the
// login in force, not the address's count of failures.
TEST_F(LoginState, AnAttemptThatCannotBeCheckedIsToldToTryAgain) {
    const std::string token(32, 'f');
    login_as("alice", token);
    // Another attempt holds the one hash, and this address already has one waiting.
    main::CheckQueue::Turn busy;
    // With the queue idle the callback runs within submit(), as the next assertion requires.
    // Keeping the Turn in busy is what keeps the hash occupied.
    ASSERT_TRUE(app().password_checks.submit("192.0.2.90", [&busy](main::CheckQueue::Turn t) { busy = t; }));
    ASSERT_TRUE(busy);
    // This must be the address of the request below: it is the second check from that address that
    // is turned away.
    ASSERT_TRUE(app().password_checks.submit("192.0.2.91", [](main::CheckQueue::Turn) {}));

    const http::Request request("POST", "/login", http::Version::Http11, {}, "192.0.2.91");
    auto r = http::resolve(main::login_route(app(), request, {"alice", "guess"}), request);
    EXPECT_EQ(r.status(), 503);
    EXPECT_TRUE(r.headers().contains("Retry-After"));
    EXPECT_FALSE(r.headers().contains("Set-Cookie"));
    EXPECT_TRUE(main::is_logged_in(app(), with_cookie("login_token=" + token)));
    busy.reset();
    EXPECT_EQ(app().login_delays.admit("192.0.2.91", main::LoginDelays::Clock::now()),
              std::chrono::milliseconds(0));
}

TEST(LoginRefusal, FloorAndFieldByVerdict) {
    using util::auth::Verdict;
    // An arbitrary fixed arrival makes the expected time exact. A default time_point means that
    // the answer is not held back.
    const main::LoginClock::time_point arrived{std::chrono::seconds(5000)};
    const struct {
        Verdict verdict;
        const char* field;
        bool waits;  // answered no sooner than the floor after arrival
    } rows[] = {
        {Verdict::Accepted, "", false},
        {Verdict::Failed, "", true},
        {Verdict::PasswordExpired, "expired", true},
        {Verdict::Inactive, "inactive", true},
        {Verdict::AccountExpired, "account-expired", true},
        {Verdict::MustChange, "must-change", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(main::refusal_name(row.verdict), row.field);
        EXPECT_EQ(main::answer_not_before(arrived, row.verdict),
                  row.waits ? arrived + main::kRefusalFloor : main::LoginClock::time_point{});
    }
}

TEST_F(LoginState, RepeatedFailuresFromOneAddressAreAnsweredLater) {
    const http::Request request("POST", "/login", http::Version::Http11, {}, "192.0.2.77");
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 5; ++i) {
        auto answer = main::login_route(app(), request, {"no_such_user_here", "guess" + std::to_string(i)});
        if (!answer.waits()) {
            // The placeholder keeps delays[i] belonging to attempt i, and being negative it fails
            // the checks on the delays below.
            delays.push_back(std::chrono::milliseconds(-1));  // told to try again
            EXPECT_EQ(answer.response().status(), 503);
            continue;
        }
        // Read before the answer is moved into resolve(). Resolving it here also finishes one
        // attempt before the next is made.
        delays.push_back(answer.delay());
        EXPECT_EQ(served(http::resolve(std::move(answer), request)), "login");
    }
    using std::chrono::milliseconds;
    // Three are free; then about half a second, then about one (less the time the test took).
    ASSERT_EQ(delays.size(), 5u);
    EXPECT_EQ(delays[0] + delays[1] + delays[2], milliseconds(0));
    // The ranges leave room for time already gone by: if 20 ms have passed since the last failure,
    // 480 ms and 980 ms remain.
    EXPECT_GT(delays[3], milliseconds(0));
    EXPECT_LE(delays[3], milliseconds(500));
    EXPECT_GT(delays[4], milliseconds(500));
    EXPECT_LE(delays[4], milliseconds(1000));
    // Another client is not slowed down.
    const http::Request other("POST", "/login", http::Version::Http11, {}, "192.0.2.78");
    EXPECT_EQ(main::login_route(app(), other, {"no_such_user_here", "x"}).delay(), milliseconds(0));
    app().login_delays.succeeded("192.0.2.77");
}

TEST(Token, IsFreshLowercaseHex) {
    auto a = main::new_token();
    auto b = main::new_token();
    EXPECT_EQ(a.size(), 32u);
    // npos means that no character lies outside the set, so a capital A to F would fail too. The
    // 32 digits spell 16 bytes.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
