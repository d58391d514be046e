#include "main/login.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "backend/respond.hpp"
#include "settings.hpp"
#include "util/auth.hpp"

namespace webserver::main {

std::atomic<bool> LOGIN{false};
LockedText CURRENT_USER;
LockedText CURRENT_LANDING;
LockedText CURRENT_TOKEN;

namespace {

// Two logins at the same moment would otherwise interleave their stores and leave a user,
// landing page and token that belong to different logins.
std::mutex LOGIN_UPDATE;

bool token_matches(const http::Request& request) {
    auto cookie = request.cookie("login_token");
    return cookie && CURRENT_TOKEN.matches_secret(*cookie);
}

}  // namespace

bool LockedText::equals(std::string_view other) const {
    std::lock_guard lock(mutex_);
    return value_ == other;
}

bool LockedText::matches_secret(std::string_view candidate) const {
    std::lock_guard lock(mutex_);
    if (value_.empty() || candidate.size() != value_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < value_.size(); ++i)
        diff |= static_cast<unsigned char>(value_[i] ^ candidate[i]);
    return diff == 0;
}

bool is_logged_in(const http::Request& request) {
    return LOGIN.load() && token_matches(request);
}

bool is_privileged(const http::Request& request) {
    if (!is_logged_in(request)) return false;
    bool privileged = CURRENT_USER.equals(settings::PRIVILEGED_USER);
    // A login that completed between the two reads would pair this cookie with another
    // user's name; the token changes with every login, so checking it again closes that gap.
    return privileged && token_matches(request);
}

http::Response redirect_page(const http::Request& request) {
    return backend::answer_file(request, kRedirectPage);
}

http::Response login_required() { return backend::respond("Login required!"); }

http::Response wrong_user() { return backend::respond("Wrong User!"); }

std::string new_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("random source unavailable");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(32);
    for (unsigned char b : bytes) {
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0xF]);
    }
    return token;
}

http::Response index(const http::Request& request) {
    if (is_logged_in(request)) return backend::answer_file(request, CURRENT_LANDING.get());
    return backend::answer_file(request, kLoginPage);
}

http::Response login_route(const http::Request& request, multipart::MultipartRequestLogin form) {
    // Any earlier login ends with this attempt.
    CURRENT_TOKEN.set({});
    bool ok = util::auth::authenticate(form.username, form.password);

    std::string token;
    std::string landing;
    {
        std::lock_guard serial(LOGIN_UPDATE);
        if (!ok) {
            LOGIN.store(false);
        } else {
            // Empty again: a concurrent login may have stored its token since the first store.
            CURRENT_TOKEN.set({});
            LOGIN.store(true);
            bool privileged = form.username == settings::PRIVILEGED_USER;
            CURRENT_USER.set(form.username);
            landing = privileged ? kPrivilegedLandingPage : kLandingPage;
            CURRENT_LANDING.set(landing);
            token = new_token();
            CURRENT_TOKEN.set(token);
        }
    }
    if (!ok) return backend::answer_file(request, kLoginPage);

    http::Response response = backend::answer_file(request, landing);
    response.headers().add("Set-Cookie",
                           "login_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

http::Response landing_route(const http::Request& request) {
    if (is_logged_in(request)) return backend::answer_file(request, CURRENT_LANDING.get());
    return redirect_page(request);
}

http::Response logout(const http::Request& request) {
    LOGIN.store(false);
    {
        std::lock_guard serial(LOGIN_UPDATE);
        CURRENT_USER.set({});
        CURRENT_TOKEN.set({});
    }
    http::Response response = backend::answer_file(request, kLoginPage);
    response.headers().add("Set-Cookie",
                           "login_token=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

}  // namespace webserver::main
