/*
 * Checks passwords, keeps the login in force and tells other handlers what a request may do. An
 * attempt enters at login_route(), passes the address's delay and the hash queue in
 * in_check_turn(), and reaches check_login() on a blocking thread, which records the outcome and,
 * on success, has LoginState::succeed() issue the token sent as the login_token cookie. Later
 * requests bring that cookie back, and access() compares it with the stored token. The login,
 * delays, queue and counters live in App and are shared by all requests, so App must outlive the
 * work that captures it.
 */
#include "main/login.hpp"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "backend/respond.hpp"
#include "main/app.hpp"
#include "settings.hpp"
#include "util/auth.hpp"
#include "util/constant_time.hpp"

namespace webserver::main {

namespace {

// Never true while the token is empty.
bool same_secret(std::string_view stored, std::string_view candidate) {
    // Logout and idle expiry leave the stored token empty; without the first test an empty cookie
    // would equal it.
    return !stored.empty() && util::equal_constant_time(stored, candidate);
}

}  // namespace

// No timer ends a login: the readers call this first, under the lock, so an idle login ends when
// somebody next looks. With a limit of 10 minutes, a login last used at 12:00:00 still holds at
// 12:09:59 and is gone at 12:10:00. It changes state from const readers, which is why the state is
// mutable.
void LoginState::expire_if_idle(Clock::time_point now) const {
    if (state_.login && idle_limit_.count() > 0 && now - state_.last_used >= idle_limit_) {
        state_.login = false;
        state_.user.clear();
        state_.token.clear();
    }
}

LoginState::Snapshot LoginState::snapshot() const {
    // Read before the lock, so another thread may store a later last_used in between; the
    // difference is then negative and expires nothing.
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    expire_if_idle(now);
    return state_;
}

Access LoginState::access(std::string_view cookie_token, bool activity) const {
    Access a;
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    expire_if_idle(now);
    // The default Access has level None and empty strings, whether there is no login or the token
    // is wrong.
    if (!state_.login || !same_secret(state_.token, cookie_token)) return a;
    // Reached after the token matched, so requests with a wrong cookie cannot keep somebody else's
    // login alive.
    if (activity) state_.last_used = now;
    a.level = state_.user == settings::PRIVILEGED_USER ? Level::Privileged : Level::Login;
    a.landing = state_.landing;
    a.user = state_.user;
    return a;
}

std::optional<std::chrono::seconds> LoginState::idle_left() const {
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    expire_if_idle(now);
    if (!state_.login || idle_limit_.count() == 0) return std::nullopt;
    // An expired login is already gone here, so the rest is above zero, and rounding up keeps it
    // so: 400 ms left reads as 1 second, not 0. Asking does not renew the login.
    return std::chrono::ceil<std::chrono::seconds>(state_.last_used + idle_limit_ - now);
}

std::pair<std::string, std::string> LoginState::succeed(std::string user) {
    std::string token = new_token();  // may throw: drawn before anything changes
    // Chosen while `user` still holds the name; it is moved into the state below.
    std::string landing(user == settings::PRIVILEGED_USER ? kPrivilegedLandingPage : kLandingPage);
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    state_.login = true;
    state_.user = std::move(user);
    state_.landing = landing;
    // Stored as a copy, because the caller gets the original for the cookie. There is one slot, so
    // the cookie of an earlier login stops matching from here on.
    state_.token = token;
    state_.last_used = now;
    return {std::move(token), std::move(landing)};
}

// Needs no idle check: an idle login whose token matches is ended here just the same.
bool LoginState::logout(std::string_view cookie_token) {
    std::lock_guard lock(mutex_);
    if (!state_.login || !same_secret(state_.token, cookie_token)) return false;
    state_.login = false;
    state_.user.clear();
    state_.token.clear();
    return true;
}

void LoginState::reset(Snapshot state) {
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    // A zero last_used stands for "now"; taken literally, it would count as idle since the clock's
    // epoch.
    if (state_.last_used == Clock::time_point{}) state_.last_used = now;
}

Access access(const App& app, const http::Request& request) {
    auto cookie = request.cookie("login_token");
    if (!cookie) return {};
    // What the pages' scripts read on their own is not the user at work: it keeps no login.
    const bool activity = !(request.method() == http::Method::Get && request.path().starts_with("/api/"));
    // A GET below /api/ is checked like any other request but does not renew the login; a POST to
    // the same path does.
    return app.login.access(*cookie, activity);
}

// Each call takes a fresh reading, and the login may change between two calls. Code that needs the
// level together with the landing page or user should call access() once, as index() does.
bool is_logged_in(const App& app, const http::Request& request) { return access(app, request).logged_in(); }

bool is_privileged(const App& app, const http::Request& request) { return access(app, request).privileged(); }

http::Response redirect_page(const http::Request& request) {
    return backend::with_outcome(backend::answer_file(request, kRedirectPage),
                                 backend::Outcome::Refused);
}

http::Response login_required() {
    return backend::with_outcome(backend::respond("Login required!"), backend::Outcome::Refused);
}

http::Response wrong_user() {
    return backend::with_outcome(backend::respond("Wrong User!"), backend::Outcome::Refused);
}

std::string new_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for, or be interrupted by a signal; the loop
        // goes on from `got` until all 16 are filled.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Throwing is better than a guessable token: succeed() draws the token first, so the
            // login in force stays as it was.
            throw std::runtime_error("random source unavailable");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f".
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0xF]);
    }
    return token;
}

http::Response index(App& app, const http::Request& request) {
    Access a = access(app, request);
    // The explicit string_view gives both branches one type. It points into `a`, which lives until
    // the answer is built.
    return backend::answer_file(request, a.logged_in() ? std::string_view(a.landing) : kLoginPage);
}

std::string_view refusal_name(util::auth::Verdict verdict) noexcept {
    using util::auth::Verdict;
    // Without a default case, a compiler that warns about enum switches points here when a verdict
    // is added.
    switch (verdict) {
        case Verdict::PasswordExpired: return "expired";
        case Verdict::Inactive: return "inactive";
        case Verdict::AccountExpired: return "account-expired";
        case Verdict::MustChange: return "must-change";
        case Verdict::Accepted:
        case Verdict::Failed: break;
    }
    return {};
}

LoginClock::time_point answer_not_before(LoginClock::time_point arrived, util::auth::Verdict verdict) noexcept {
    // The zero time point is long past, so it holds nothing back. A refusal decided 90 ms after
    // arrival waits another 160 ms; one decided after 250 ms leaves at once.
    if (verdict == util::auth::Verdict::Accepted) return {};
    return arrived + kRefusalFloor;
}

http::Response try_again() {
    http::Response r = http::Response::with_body(503, "text/plain; charset=utf-8",
                                                  "Too many logins at once: try again in a moment.\n");
    r.headers().add("Retry-After", "2");
    return r;
}

namespace {

// The login page again; the fields tell a script that this attempt failed, and why when the
// password was right but the account may not log in.
http::Response login_refused(const http::Request& request, util::auth::Verdict verdict) {
    http::Response response =
        backend::with_outcome(backend::answer_file(request, kLoginPage), backend::Outcome::Failure);
    // A plain Failed has no name, so its answer carries neither the field nor the cookie.
    if (auto name = refusal_name(verdict); !name.empty()) {
        response.headers().add(std::string(kRefusalField), std::string(name));
        // The page's own script cannot read the fields of the answer it came in; it reads
        // this instead, once.
        response.headers().add("Set-Cookie", "login_refused=" + std::string(name) +
                                                 "; Max-Age=60; Path=/; SameSite=Strict");
    }
    return response;
}

// Runs on a thread for blocking work, holding the turn to hash.
http::Response check_login(App& app, const http::Request& request, const multipart::MultipartRequestLogin& form,
                           CheckQueue::Turn turn, LoginClock::time_point arrived) {
    using util::auth::Verdict;
    // The slow step, and the one the turn is for.
    Verdict verdict = util::auth::check(form.username, form.password);
    turn.reset();  // the next attempt may hash while this one is answered
    app.login_counts.count(verdict == Verdict::Accepted ? backend::LoginOutcome::Success
                           : verdict == Verdict::Failed ? backend::LoginOutcome::Failure
                                                        : backend::LoginOutcome::Refused);
    if (verdict != Verdict::Accepted) {
        // Wrong passwords alone lengthen the address's delay. A right password on an expired or
        // inactive account adds no failure, but does not clear the record either.
        if (verdict == Verdict::Failed) app.login_delays.failed(request.remote_address(), LoginDelays::Clock::now());
        http::Response response = login_refused(request, verdict);
        response.send_not_before(answer_not_before(arrived, verdict));
        return response;
    }
    app.login_delays.succeeded(request.remote_address());
    // Uses the landing page returned with the token, since another login may replace the stored
    // one before the file is answered.
    auto [token, landing] = app.login.succeed(form.username);
    http::Response response =
        backend::with_outcome(backend::answer_file(request, landing), backend::Outcome::Success);
    // The token is plain hex and needs no escaping. Without Max-Age the browser keeps the cookie
    // for its session; the idle limit is enforced by LoginState.
    response.headers().add("Set-Cookie", "login_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

}  // namespace

http::Answer in_check_turn(App& app, const http::Request& request, LoginClock::time_point arrived, TurnWork work,
                           std::function<http::Response()> busy_answer) {
    // Not sooner than a refusal either: a client that asks again the moment it is told to
    // wait would otherwise spin, costing a connection and a handshake each time.
    auto busy = [arrived, busy_answer = std::move(busy_answer)] {
        http::Response r = busy_answer();
        r.send_not_before(arrived + kRefusalFloor);
        return r;
    };
    // An owned copy, because the lambdas below run after this call has returned.
    std::string address(request.remote_address());
    // Counts the attempt even when it is then turned away.
    auto delay = app.login_delays.admit(address, arrived);
    // This address already has attempts waiting as long as we let one wait.
    if (!delay) return busy();
    // The queue is entered after the delay, so a delayed attempt takes none of its places
    // meanwhile.
    return http::Answer::later([&app, work = std::move(work), address, busy](http::Reply reply) mutable {
        bool queued = app.password_checks.submit(
            address, [reply, work = std::move(work), busy](CheckQueue::Turn turn) mutable {
                // No turn means the attempt waited too long in the queue.
                if (!turn) return reply(busy());
                // This may run on the thread that let the previous turn go, so it merely hands the
                // hash to a blocking thread. The work owns the turn: if it is dropped without
                // running, the turn still passes on.
                reply(http::blocking([work = std::move(work), turn = std::move(turn)](const http::Request& r) mutable {
                    return work(r, std::move(turn));
                }));
            },
            app.login_delays.tries(address, LoginDelays::Clock::now()));
        // A refused submit never calls its callback, so the attempt is answered once, here.
        if (!queued) reply(busy());
    }).after(*delay);
}

http::Answer login_route(App& app, const http::Request& request, multipart::MultipartRequestLogin form) {
    // Taken before any waiting, so the delay and the time in the queue count towards the refusal
    // floor.
    const LoginClock::time_point arrived = LoginClock::now();
    return in_check_turn(
        app, request, arrived,
        [&app, form = std::move(form), arrived](const http::Request& r, CheckQueue::Turn turn) {
            return check_login(app, r, form, std::move(turn), arrived);
        },
        [&app] {
            app.login_counts.count(backend::LoginOutcome::Busy);
            return try_again();
        });
}

http::Response landing_route(App& app, const http::Request& request) {
    Access a = access(app, request);
    if (a.logged_in()) return backend::answer_file(request, a.landing);
    return redirect_page(request);
}

http::Response logout(App& app, const http::Request& request) {
    // Only the browser of the login in force ends it; anyone else only loses their cookie.
    if (auto cookie = request.cookie("login_token")) app.login.logout(*cookie);
    http::Response response = backend::answer_file(request, kLoginPage);
    // Path matches the cookie set at login; with another path the browser would keep the old one.
    // Sent even when the token ended nothing.
    response.headers().add("Set-Cookie",
                           "login_token=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

}  // namespace webserver::main
