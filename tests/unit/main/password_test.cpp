// POST /api/password from the request's head to its answer, on a shadow file of a temporary
// directory: what the body must be, whose password it changes, and that the current password
// is checked as a login is (the floor and the per-address delays). The device's own file, its
// lock and the remount are the system tests'.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "main/api.hpp"
#include "main/app.hpp"
#include "main/login.hpp"
#include "main/password.hpp"
#include "util/auth.hpp"

namespace fs = std::filesystem;
using namespace webserver;
using V = backend::PasswordVerdict;

namespace {

constexpr const char* kOld = "old password 1";
// Its 14 characters satisfy the minimum of 8, so a refusal in these tests comes from some other
// rule.
constexpr const char* kNew = "new password 2";
// Both the token that login_as() puts in force and the cookie that send() uses unless told
// otherwise.
constexpr const char* kToken = "t0ken";

// Binary mode keeps the bytes as they are, for exact comparison. A file that cannot be opened
// reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// body is parsed without exceptions, so a text that is not JSON gives a discarded value and the
// comparison fails instead of the test aborting; text is kept to show what came.
struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string text;
    bool floored = false;  // held back to the refusal floor
};

class PasswordRoute : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("password_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // One hash serves both accounts, since hashing a password is slow by design.
        const std::string hash = util::auth::hash_password(kOld).value();
        const long today = util::auth::days_since_epoch();
        // After the hash come the day of the last change, then the minimum and maximum age in
        // days. For alice 19700 + 99999 lies far ahead. For olga the password was changed 100 days
        // ago and lasts 30, counted from today so that the case does not age. Her inactivity field
        // is empty, so an expired password can still be changed.
        shadow_text_ = "root:*:19700:0:99999:7:::\n"
                       "alice:" + hash + ":19700:0:99999:7:::\n"
                       "olga:" + hash + ":" + std::to_string(today - 100) + ":0:30:7:::\n";
        std::ofstream(dir_ / "shadow") << shadow_text_;
        const std::unique_ptr<main::App> device = main::App::on_device();
        // Device and packages come from the ordinary app, while history, journal, pending change
        // and shadow file lie under dir_. The last function stands for the lock: a non-null
        // pointer means it was obtained.
        app_ = std::make_unique<main::App>(
            device->device, backend::History((dir_ / "history").string()), (dir_ / "journal").string(),
            device->packages, (dir_ / "pending").string(), "/var/lib/dpkg/status",
            backend::ShadowFile{(dir_ / "shadow").string(),
                                [this](std::string_view line) -> backend::Result<> {
                                    // The command is noted instead of run, and the empty result
                                    // reports success, so the write goes ahead without a real
                                    // remount.
                                    commands_.emplace_back(line);
                                    return {};
                                },
                                [] { return std::make_shared<int>(0); }});
    }
    void TearDown() override { fs::remove_all(dir_); }

    void login_as(const std::string& user) { app_->login.reset({true, user, "landing", kToken}); }

    // An empty type or cookie leaves its header out altogether. The address is the same for each
    // request, so failures within a test add up on one count.
    static http::Request post(const std::string& cookie, const std::string& type = "application/json") {
        http::Headers h;
        if (!type.empty()) h.add("Content-Type", type);
        if (!cookie.empty()) h.add("Cookie", "login_token=" + cookie);
        return http::Request("POST", "/api/password", http::Version::Http11, std::move(h), "10.0.0.7");
    }

    // Takes the two steps a server does: the head alone may already bring an answer, otherwise the
    // body is fed in and its end gives the answer. The lambda, called on the spot, lets the second
    // branch have statements of its own.
    Answer send(const std::string& body, const http::Request& request) {
        http::BodyHandler route = main::json_route(
            [this](const http::Request& r, const nlohmann::json& b) { return main::password_route(*app_, r, b); });
        // Taken before the route sees the request, so an arrival noted in the route is no earlier
        // and a held-back answer passes the comparison with sent plus the floor.
        const auto sent = std::chrono::steady_clock::now();
        http::Dispatch d = route(request);
        http::Response r = d.answer ? std::move(d.answer->response()) : [&] {
            d.body->on_data(body);
            return http::resolve(d.body->on_end(request), request);
        }();
        Answer a;
        a.status = r.status();
        a.text = r.text();
        a.body = nlohmann::json::parse(a.text, nullptr, false);
        a.floored = r.not_before() >= sent + main::kRefusalFloor;
        // Checked here so that it holds for each answer the tests provoke, refusals included.
        EXPECT_EQ(r.headers().get("Content-Type"), "application/json");
        EXPECT_EQ(r.headers().get("Cache-Control"), "no-store");
        return a;
    }
    // A braced list of pairs becomes a JSON object here. The cookie as second argument, or none,
    // selects this overload over the one taking a request.
    Answer send(const nlohmann::json& body, const std::string& cookie = kToken) { return send(body.dump(), post(cookie)); }

    std::string shadow() const { return slurp(dir_ / "shadow"); }

    fs::path dir_;
    std::string shadow_text_;
    std::vector<std::string> commands_;
    // Declared last and so destroyed first: the command function inside the app holds this fixture
    // and writes to commands_.
    std::unique_ptr<main::App> app_;
};

TEST_F(PasswordRoute, BodiesThatAreNotAChangeAreRefusedUnread) {
    // With a valid login in place, a refusal below can only be due to the body or its type.
    login_as("alice");
    // The type is judged before the body, hence 415 for the form. The array row reaches the body's
    // 400 with "Application/JSON; charset=utf-8", so neither letter case nor a parameter matters.
    const struct {
        const char* name;
        std::string body;
        std::string type;
        int status;
        std::string error;
    } rows[] = {
        {"a form", "current=a&new=b", "application/x-www-form-urlencoded", 415,
         "the body must be JSON (Content-Type: application/json)"},
        {"no type", R"({"current":"a","new":"b"})", "", 415, "the body must be JSON (Content-Type: application/json)"},
        {"not JSON", "{current}", "application/json", 400, "the body must be one JSON object"},
        {"an array", R"(["a","b"])", "Application/JSON; charset=utf-8", 400, "the body must be one JSON object"},
        {"nested", R"({"current":"a","new":{"x":1}})", "application/json", 400, "the body must be one JSON object"},
        {"a number", R"({"current":"a","new":12345678})", "application/json", 400, "\"new\" must be a string"},
        {"unknown member", R"({"current":"a","new":"b","repeat":"b"})", "application/json", 400,
         "unknown member \"repeat\""},
        {"no current", R"({"new":"new password 2"})", "application/json", 400, "\"current\" and \"new\" are required"},
        {"bad user name", R"({"user":"a.b","current":"a","new":"new password 2"})", "application/json", 400,
         "invalid user name"},
        {"empty user name", R"({"user":"","current":"a","new":"new password 2"})", "application/json", 400,
         "invalid user name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer a = send(row.body, post(kToken, row.type));
        EXPECT_EQ(a.status, row.status);
        // The extra parentheses keep the macro from splitting its argument at the comma inside the
        // braces.
        EXPECT_EQ(a.body, (nlohmann::json{{"error", row.error}})) << a.text;
    }
    EXPECT_EQ(shadow(), shadow_text_);
    EXPECT_TRUE(commands_.empty());
}

TEST_F(PasswordRoute, TheLoginsOwnPasswordOnlyAndTheLoginStays) {
    // No login, and no account named: whose password would it be?
    EXPECT_EQ(send({{"current", kOld}, {"new", kNew}}, "").text, R"({"error":"login required"})");
    login_as("alice");
    EXPECT_EQ(send({{"current", kOld}, {"new", kNew}}, "stale").status, 401);

    // A rule of the new password alone is answered at once, and costs no hash.
    Answer a = send({{"current", kOld}, {"new", "alice"}});
    // "alice" is both too short and the user name; the length rule is the one reported.
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, (nlohmann::json{{"error", "the new password must have at least 8 characters"}, {"rule", "too-short"}}));
    EXPECT_FALSE(a.floored);

    a = send({{"current", kOld}, {"new", kNew}});
    EXPECT_EQ(a.text, R"({"outcome":"success","message":"The password was changed."})");
    EXPECT_FALSE(a.floored);
    // Exactly one command: the refused attempts above did not get as far as the remount.
    EXPECT_EQ(commands_, std::vector<std::string>{"mount -o rw,remount /dev/mmcblk0p1 /"});
    const std::string text = shadow();
    EXPECT_NE(text, shadow_text_);
    // "$y$" is the crypt prefix of a yescrypt hash. Together with the next line this shows that
    // only alice's entry was rewritten.
    EXPECT_TRUE(text.starts_with("root:*:19700:0:99999:7:::\nalice:$y$"));
    EXPECT_TRUE(text.ends_with(shadow_text_.substr(shadow_text_.find("olga:"))));
    EXPECT_EQ(app_->login.access(kToken).user, "alice");

    // Recorded by account, never with a hash.
    const auto entries = app_->history.entries().entries;
    // Must stop the test on failure, since entries[0] would otherwise be read from an empty list.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::tie(entries[0].user, entries[0].action), std::make_tuple("alice", "password"));
    EXPECT_TRUE(entries[0].changes.empty());
    // Crypt hashes contain '$', so its absence from the raw file rules out a hash in any field.
    EXPECT_EQ(slurp(dir_ / "history").find('$'), std::string::npos);

    // The old password no longer counts as the current one.
    a = send({{"current", kOld}, {"new", "third password"}});
    EXPECT_EQ(a.body, (nlohmann::json{{"error", "the current password is wrong"}, {"rule", "wrong-current"}}));
}

TEST_F(PasswordRoute, WrongCurrentPasswordsCountAsFailedLogins) {
    login_as("alice");
    // Bound to the route's own constant, so the loop uses up just the free failures and the
    // attempt after it is the first to be delayed.
    for (unsigned i = 0; i < main::LoginDelays::kFreeFailures; ++i) {
        const Answer a = send({{"current", "guess " + std::to_string(i)}, {"new", kNew}});
        EXPECT_EQ(a.status, 403);
        EXPECT_TRUE(a.floored);
    }
    // The next attempt from that address, a login or a change, waits its turn.
    EXPECT_GT(app_->login_delays.admit("10.0.0.7", main::LoginDelays::Clock::now()).value(),
              std::chrono::milliseconds(0));
    EXPECT_EQ(shadow(), shadow_text_);
    EXPECT_TRUE(commands_.empty());
}

TEST_F(PasswordRoute, WithoutALoginOnlyAnExpiredPassword) {
    // olga's password expired seventy days ago; alice's is good. Someone else's login does
    // not matter either way.
    login_as("alice");
    // The current password is right, yet the refusal is held back like one for a wrong password,
    // so its timing does not set the two apart.
    Answer a = send({{"user", "alice"}, {"current", kOld}, {"new", kNew}}, "");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body["rule"], "not-expired");
    EXPECT_TRUE(a.floored);

    // The cookie is alice's, but the account named in the body is the one whose password is
    // checked.
    a = send({{"user", "olga"}, {"current", "wrong"}, {"new", kNew}}, kToken);
    EXPECT_EQ(a.body["rule"], "wrong-current");
    EXPECT_EQ(shadow(), shadow_text_);

    a = send({{"user", "olga"}, {"current", kOld}, {"new", kNew}}, "");
    EXPECT_EQ(a.status, 200) << a.text;
    const std::string text = shadow();
    const auto span = backend::find_shadow_line(text, "olga");
    ASSERT_TRUE(span);
    const auto entry = util::auth::parse_shadow_line(text.substr(span->pos, span->size));
    // The login's own check must accept the entry. That takes the new hash and also a renewed day
    // of change: with the old day, 100 days back and a maximum of 30, the verdict would be an
    // expired password.
    EXPECT_EQ(util::auth::check_entry(entry, kNew, util::auth::days_since_epoch()), util::auth::Verdict::Accepted);
    EXPECT_EQ(app_->history.entries().entries.at(0).user, "olga");
    EXPECT_EQ(app_->login.access(kToken).user, "alice");
}

TEST(PasswordAnswer, EachOutcomeSaysWhichRuleAndHow) {
    struct Row {
        V verdict;
        int status;
        std::string body;
        // Null means that the header must be absent, not empty.
        const char* retry_after = nullptr;
    };
    backend::PasswordOutcome soon;
    soon.verdict = V::TooSoon;
    // Days since 1970-01-01: day 19723 is 2024-01-01, and 279 days later is 2024-10-06, the date
    // expected in the answer.
    soon.allowed_from = 20002;
    // ChangedMeanwhile and Locked carry no "rule" member: nothing is wrong with the password, and
    // the same request may succeed later.
    const Row rows[] = {
        {V::SameAsUser, 422, R"({"error":"the new password must not be the user name","rule":"same-as-user"})"},
        {V::SameAsCurrent, 422,
         R"({"error":"the new password must differ from the current one","rule":"same-as-current"})"},
        {V::Inactive, 403,
         R"({"error":"the password expired too long ago and the account is inactive: ask an administrator","rule":"inactive"})"},
        {V::AccountExpired, 403, R"({"error":"the account has expired: ask an administrator","rule":"account-expired"})"},
        {V::ChangedMeanwhile, 409,
         R"({"error":"the account's entry changed while the password was checked: try again"})"},
        {V::Locked, 503, R"({"error":"the password files are locked by another program: try again in a moment"})",
         "5"},
    };
    for (const Row& row : rows) {
        backend::PasswordOutcome o;
        o.verdict = row.verdict;
        const http::Response r = main::password_answer(o);
        EXPECT_EQ(r.status(), row.status);
        EXPECT_EQ(r.text(), row.body);
        EXPECT_EQ(r.headers().get("Retry-After"), row.retry_after ? std::optional<std::string_view>(row.retry_after)
                                                                  : std::nullopt);
    }
    EXPECT_EQ(main::password_answer(soon).text(),
              R"j({"error":"the password was changed too recently: it can be changed again from 2024-10-06 (UTC)",)j"
              R"j("rule":"too-soon","allowed_from":"2024-10-06"})j");
    backend::PasswordOutcome failed;
    // The verdict is left at its default and only error is set, which gives a 500 with that text
    // in the message.
    failed.error = "cannot write /etc/shadow: Read-only file system (os error 30)";
    EXPECT_EQ(main::password_answer(failed).text(),
              R"j({"error":"the password could not be changed: cannot write /etc/shadow: Read-only file system (os error 30)"})j");
    EXPECT_EQ(main::password_answer(failed).status(), 500);
}

}  // namespace
