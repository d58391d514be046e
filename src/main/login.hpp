// The one login of the device, shared by every worker and listener, and the access checks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "multipart/records.hpp"

namespace webserver::main {

// A text under its own lock. The lock is held only for a copy, a store or a comparison.
class LockedText {
public:
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    bool equals(std::string_view other) const;
    // Constant-time in the stored length; false while the text is empty.
    bool matches_secret(std::string_view candidate) const;

private:
    mutable std::mutex mutex_;
    std::string value_;
};

extern std::atomic<bool> LOGIN;
extern LockedText CURRENT_USER;
extern LockedText CURRENT_LANDING;
extern LockedText CURRENT_TOKEN;

inline constexpr std::string_view kLoginPage = "./web/templates/login.html";
inline constexpr std::string_view kLandingPage = "./web/templates/landing.html";
inline constexpr std::string_view kPrivilegedLandingPage = "./web/templates/landingdebug.html";
inline constexpr std::string_view kRedirectPage = "./web/templates/redirlog.html";

bool is_logged_in(const http::Request& request);
bool is_privileged(const http::Request& request);

// Refusal answers.
http::Response redirect_page(const http::Request& request);
http::Response login_required();
http::Response wrong_user();

// 32 lowercase hex digits from 16 bytes of the OS random source.
std::string new_token();

http::Response index(const http::Request& request);
http::Response login_route(const http::Request& request, multipart::MultipartRequestLogin form);
http::Response landing_route(const http::Request& request);
http::Response logout(const http::Request& request);

}  // namespace webserver::main
