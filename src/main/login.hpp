// The one login of the device, shared by every worker and listener, and the access checks.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http/application.hpp"
#include "main/login_limits.hpp"
#include "multipart/records.hpp"

namespace webserver::main {

enum class Level { None, Login, Privileged };

// What one request may do, read from one consistent reading of the login.
struct Access {
    Level level = Level::None;
    std::string landing;  // the landing template of the login in force, when logged in

    bool logged_in() const noexcept { return level != Level::None; }
    bool privileged() const noexcept { return level == Level::Privileged; }
};

// The login in force: whether there is one, its user, its landing template and its token,
// under one lock so that a reader never pairs one login's token with another's user. The lock
// is held only to copy, compare or store; never across a hash, a file or a command.
class LoginState {
public:
    struct Snapshot {
        bool login = false;
        std::string user;     // emptied by logout, kept by a failed login
        std::string landing;  // never emptied
        std::string token;    // empty when no login is in force
    };

    Snapshot snapshot() const;
    // The access of a request carrying this login_token cookie (compared in constant time).
    Access access(std::string_view cookie_token) const;

    // A login attempt begins: any earlier login ends at once.
    void begin_attempt();
    // The attempt failed: no login is in force; user and landing are kept.
    void fail();
    // The attempt succeeded: user, landing and a fresh token are stored together. Returns the
    // token and the landing template.
    std::pair<std::string, std::string> succeed(std::string user);
    void logout();

    // Tests only: sets the whole state at once.
    void reset(Snapshot state);

private:
    mutable std::mutex mutex_;
    Snapshot state_;
};

// The process-wide login: the flag, CURRENT_USER, CURRENT_LANDING and CURRENT_TOKEN.
extern LoginState LOGIN;
// Failed logins per client address, and the one password hash at a time.
extern LoginDelays LOGIN_DELAYS;
extern HashGate PASSWORD_HASH_GATE;

inline constexpr std::string_view kLoginPage = "./web/templates/login.html";
inline constexpr std::string_view kLandingPage = "./web/templates/landing.html";
inline constexpr std::string_view kPrivilegedLandingPage = "./web/templates/landingdebug.html";
inline constexpr std::string_view kRedirectPage = "./web/templates/redirlog.html";

Access access(const http::Request& request);
bool is_logged_in(const http::Request& request);
bool is_privileged(const http::Request& request);

// Refusal answers.
http::Response redirect_page(const http::Request& request);
http::Response login_required();
http::Response wrong_user();

// 32 lowercase hex digits from 16 bytes of the OS random source.
std::string new_token();

http::Response index(const http::Request& request);
// The password check waits (yescrypt takes tens of milliseconds): it runs off the loop, one at
// a time across the server, begun late for an address that keeps failing. Every refusal is the
// login page.
http::Answer login_route(const http::Request& request, multipart::MultipartRequestLogin form);
http::Response landing_route(const http::Request& request);
http::Response logout(const http::Request& request);

}  // namespace webserver::main
