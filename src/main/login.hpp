// The one login of the device, shared by every worker and listener, and the access checks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/application.hpp"
#include "main/login_limits.hpp"
#include "multipart/records.hpp"
#include "settings.hpp"
#include "util/auth.hpp"

namespace webserver::main {

enum class Level { None, Login, Privileged };

// What one request may do, read from one consistent reading of the login.
struct Access {
    Level level = Level::None;
    std::string landing;  // the landing template of the login in force, when logged in
    std::string user;     // the account of the login in force, when logged in

    bool logged_in() const noexcept { return level != Level::None; }
    bool privileged() const noexcept { return level == Level::Privileged; }
};

// The login in force: whether there is one, its user, its landing template and its token,
// under one lock so that a reader never pairs one login's token with another's user. The lock
// is held only to copy, compare or store; never across a hash, a file or a command.
//
// Only a successful login, or a logout that carries the token in force, ends the login in
// force: a stranger's failed attempt or cookieless logout leaves it alone. A login that no
// request of its own has used for the idle limit has ended (a limit of zero never ends it).
class LoginState {
public:
    using Clock = std::chrono::steady_clock;

    struct Snapshot {
        bool login = false;
        std::string user;     // emptied by logout, kept by a failed login
        std::string landing;  // never emptied
        std::string token;    // empty when no login is in force
        Clock::time_point last_used{};
    };

    explicit LoginState(std::chrono::minutes idle_limit = settings::LOGIN_IDLE_MINUTES,
                        std::function<Clock::time_point()> clock = &Clock::now)
        : idle_limit_(idle_limit), clock_(std::move(clock)) {}

    Snapshot snapshot() const;
    // The access of a request carrying this login_token cookie (compared in constant time).
    // A request that is `activity` keeps the login from ending idle.
    Access access(std::string_view cookie_token, bool activity = true) const;
    // How long the login in force may stay unused before it ends; nullopt without a limit or
    // a login.
    std::optional<std::chrono::seconds> idle_left() const;

    // An attempt succeeded: user, landing and a fresh token are stored together, replacing
    // any earlier login. Returns the token and the landing template.
    std::pair<std::string, std::string> succeed(std::string user);
    // Ends the login in force when `cookie_token` is its token; returns whether it did.
    bool logout(std::string_view cookie_token);

    // Tests only: sets the whole state at once.
    void reset(Snapshot state);

private:
    // Ends a login left unused too long; under the lock.
    void expire_if_idle(Clock::time_point now) const;

    const std::chrono::minutes idle_limit_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    mutable Snapshot state_;
};

struct App;

inline constexpr std::string_view kLoginPage = "./web/templates/login.html";
inline constexpr std::string_view kLandingPage = "./web/templates/landing.html";
inline constexpr std::string_view kPrivilegedLandingPage = "./web/templates/landingdebug.html";
inline constexpr std::string_view kRedirectPage = "./web/templates/redirlog.html";

Access access(const App& app, const http::Request& request);
bool is_logged_in(const App& app, const http::Request& request);
bool is_privileged(const App& app, const http::Request& request);

// Refusal answers.
http::Response redirect_page(const http::Request& request);
http::Response login_required();
http::Response wrong_user();

// 32 lowercase hex digits from 16 bytes of the OS random source.
std::string new_token();

http::Response index(App& app, const http::Request& request);
// The password check waits (yescrypt takes tens of milliseconds): it runs off the loop, one at
// a time across the server with the addresses served in turn, begun late for an address that
// keeps failing. Every refusal is the login page, answered no sooner than kRefusalFloor after
// the attempt arrived; an attempt that cannot be checked soon is answered try_again() and
// changes nothing.
http::Answer login_route(App& app, const http::Request& request, multipart::MultipartRequestLogin form);

using LoginClock = std::chrono::steady_clock;

// A password check of `request` that waits its turn as a login does (see login_route): `work`
// runs off the loop holding the turn to hash, and lets it go when its hash is done. `busy`
// answers an attempt that cannot be checked soon, no sooner than kRefusalFloor after `arrived`.
using TurnWork = std::function<http::Response(const http::Request&, CheckQueue::Turn)>;
http::Answer in_check_turn(App& app, const http::Request& request, LoginClock::time_point arrived, TurnWork work,
                           std::function<http::Response()> busy);

// Above the slowest hash an account of the device uses (yescrypt at its default cost, under
// 100 ms on the board), so that how long a refusal takes tells nothing about the account: not
// whether it exists, is locked, or which scheme hashed its password.
inline constexpr std::chrono::milliseconds kRefusalFloor{250};

// When the answer to an attempt that arrived at `arrived` may leave: kRefusalFloor later for
// every refusal, at once (the zero time point) for a login that succeeded.
LoginClock::time_point answer_not_before(LoginClock::time_point arrived, util::auth::Verdict verdict) noexcept;

// Why a login whose password matched is refused, for the page's script; empty for the other
// verdicts.
inline constexpr std::string_view kRefusalField = "X-Login-Refused";
std::string_view refusal_name(util::auth::Verdict verdict) noexcept;

// 503 with Retry-After and a short plain-text "try again".
http::Response try_again();

http::Response landing_route(App& app, const http::Request& request);
http::Response logout(App& app, const http::Request& request);

}  // namespace webserver::main
