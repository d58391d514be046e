/*
 * Changes an account's password from a JSON request and turns the backend's verdict into an HTTP
 * answer. password_route checks the members, settles whose password is meant, and answers a new
 * password that breaks a rule at once. The rest runs through in_check_turn: the change itself,
 * wiping the passwords, updating the login delays and recording a success in the history.
 * password_answer builds the reply and takes status, rule and text of a refusal from refusal_of.
 */
#include "main/password.hpp"

#include <string.h>

#include <string>

#include <nlohmann/json.hpp>

#include "backend/respond.hpp"
#include "main/api.hpp"
#include "main/app.hpp"
#include "main/login.hpp"
#include "multipart/records.hpp"
#include "util/auth.hpp"

namespace webserver::main {

namespace {

using Json = nlohmann::ordered_json;
using backend::PasswordVerdict;

// The views own nothing: refusal_of fills them from string literals, which is why a Refusal can be
// returned by value.
struct Refusal {
    int status;
    std::string_view rule;  // empty: no rule was broken, the device failed
    std::string_view text;
};

// 422 means the new password itself is at fault, 403 that the account or the current password
// stands in the way, and 409 or 503 that the same request may work later.
Refusal refusal_of(PasswordVerdict verdict) {
    switch (verdict) {
        case PasswordVerdict::TooShort:
            return {422, "too-short", "the new password must have at least 8 characters"};
        case PasswordVerdict::TooLong:
            return {422, "too-long", "the new password must have at most 511 bytes"};
        case PasswordVerdict::ZeroByte:
            return {422, "zero-byte", "the new password must not contain the character U+0000"};
        case PasswordVerdict::SameAsUser:
            return {422, "same-as-user", "the new password must not be the user name"};
        case PasswordVerdict::SameAsCurrent:
            return {422, "same-as-current", "the new password must differ from the current one"};
        case PasswordVerdict::WrongCurrent:
            return {403, "wrong-current", "the current password is wrong"};
        case PasswordVerdict::AccountExpired:
            return {403, "account-expired", "the account has expired: ask an administrator"};
        case PasswordVerdict::Inactive:
            return {403, "inactive",
                    "the password expired too long ago and the account is inactive: ask an administrator"};
        case PasswordVerdict::NotExpired:
            return {403, "not-expired", "the password has not expired: log in and change it on the Password page"};
        case PasswordVerdict::Unchangeable:
            return {403, "unchangeable",
                    "the password cannot be changed: its minimum age is longer than its maximum age. Ask an "
                    "administrator"};
        case PasswordVerdict::TooSoon:
            return {403, "too-soon", "the password was changed too recently"};
        case PasswordVerdict::ChangedMeanwhile:
            return {409, "", "the account's entry changed while the password was checked: try again"};
        case PasswordVerdict::Locked:
            return {503, "", "the password files are locked by another program: try again in a moment"};
        // Changed is here only to complete the switch: password_answer deals with it before
        // calling this function. Failed takes the general 500 below.
        case PasswordVerdict::Changed:
        case PasswordVerdict::Failed: break;
    }
    return {500, "", "the password could not be changed"};
}

// Passed to in_check_turn as the answer for a request that gets no turn. Retry-After counts in
// seconds.
http::Response busy() {
    http::Response r = json_error(503, "too many password checks at once: try again in a moment");
    r.headers().add("Retry-After", "2");
    return r;
}

// explicit_bzero, because a compiler may drop a plain memset on a string that is not read again.
void wipe(std::string& s) { ::explicit_bzero(s.data(), s.size()); }

}  // namespace

http::Response password_page(App& app, const http::Request& request) {
    if (!is_logged_in(app, request)) return redirect_page(request);
    return backend::answer_file(request, kPasswordPage);
}

http::Response password_answer(const backend::PasswordOutcome& outcome) {
    // Must come before refusal_of, which would turn a success into a 500.
    if (outcome.verdict == PasswordVerdict::Changed)
        return json_answer(200, util::json::dump(Json{{"outcome", "success"}, {"message", "The password was changed."}}));
    const Refusal r = refusal_of(outcome.verdict);
    // The day goes into the text for people and into allowed_from for the page's code.
    if (outcome.verdict == PasswordVerdict::TooSoon) {
        const std::string day = backend::day_text(outcome.allowed_from);
        return json_error(r.status, std::string(r.text) + ": it can be changed again from " + day + " (UTC)",
                          Json{{"rule", r.rule}, {"allowed_from", day}});
    }
    if (outcome.verdict == PasswordVerdict::Failed)
        return json_error(r.status, std::string(r.text) + ": " + outcome.error);
    // "rule" is left out when empty, so a client can tell a broken rule from a passing conflict or
    // lock.
    http::Response response = r.rule.empty() ? json_error(r.status, r.text) : json_error(r.status, r.text, Json{{"rule", r.rule}});
    if (r.status == 503) response.headers().add("Retry-After", "5");
    return response;
}

http::Answer password_route(App& app, const http::Request& request, const nlohmann::json& body) {
    // Taken first, so that time spent waiting for a turn counts towards kRefusalFloor.
    const LoginClock::time_point arrived = LoginClock::now();
    for (const auto& [key, value] : body.items()) {
        // Unknown members are refused, not skipped: a misspelt "user" would otherwise change the
        // password of the login in force. An array fails here as well, since items() gives indexes
        // as keys: ["x"] is refused as unknown member "0".
        if (key != "user" && key != "current" && key != "new") return json_error(400, "unknown member \"" + key + "\"");
        if (!value.is_string()) return json_error(400, "\"" + key + "\" must be a string");
    }
    // The loop has shown that members present are strings, so the get calls below cannot throw for
    // a wrong type.
    if (!body.contains("current") || !body.contains("new")) return json_error(400, "\"current\" and \"new\" are required");

    backend::PasswordChange change;
    change.current = body["current"].get<std::string>();
    change.wanted = body["new"].get<std::string>();
    // The member decides, not the login: a logged-in client that sends "user" is also limited to
    // expired passwords.
    if (body.contains("user")) {
        // No login: the user name is read as the login form reads it.
        change.user = body["user"].get<std::string>();
        change.expired_only = true;
        if (change.user.empty() || !multipart::check_username(change.user)) return json_error(400, "invalid user name");
    } else {
        // The name comes from the login, never from the request, so this branch changes only the
        // caller's own password.
        const Access a = access(app, request);
        if (!a.logged_in()) return not_logged_in();
        change.user = a.user;
    }
    // Rules of the new password alone are answered at once: they tell nothing of an account.
    if (auto broken = backend::check_new_password(change.user, change.current, change.wanted)) {
        // For instance, a new password of 5 characters gets 422 "too-short" here, without using a
        // turn or touching the login delays.
        backend::PasswordOutcome o;
        o.verdict = *broken;
        return password_answer(o);
    }

    // The passwords are moved into the closure, which is mutable so that they can be wiped in
    // place. The work uses its own request parameter r and does not capture the outer reference.
    return in_check_turn(
        app, request, arrived,
        [&app, change = std::move(change), arrived](const http::Request& r, CheckQueue::Turn turn) mutable {
            // The callback lets change_password give up the turn before it returns, so that its
            // remaining work need not hold up other checks.
            const backend::PasswordOutcome outcome = backend::change_password(
                change, app.shadow, util::auth::days_since_epoch(), [&turn] { turn.reset(); });
            // Wiped before anything below can return, whatever the verdict was.
            wipe(change.current);
            wipe(change.wanted);
            // Only a wrong current password counts as a failure for this address. A refusal for
            // another reason still counts as a success if the current password matched; with
            // neither, the delays stay as they are.
            if (outcome.verdict == PasswordVerdict::WrongCurrent)
                app.login_delays.failed(r.remote_address(), LoginDelays::Clock::now());
            else if (outcome.current_matched)
                app.login_delays.succeeded(r.remote_address());

            http::Response response = password_answer(outcome);
            // The floor is measured from arrival, so a check that already took longer adds no
            // wait. A success is not held back.
            if (outcome.verdict != PasswordVerdict::Changed) {
                response.send_not_before(arrived + kRefusalFloor);
                return response;
            }
            // Who changed which account's password, and when; never a hash.
            if (auto unrecorded = app.history.record_event(change.user, "password"))
                response = json_answer(
                    200, util::json::dump(Json{{"outcome", "success"},
                                               {"message", "The password was changed. The change was not recorded "
                                                           "in the history: " + *unrecorded + "."}}));
            // The password is already changed by now, so a failed history entry alters only the
            // message: the status stays 200 and the outcome "success".
            return response;
        },
        busy);
}

}  // namespace webserver::main
