// What the upload paths decide before anything is stored: from the head (login, upload slots)
// and from the file's name. Storing and installing run in the simulated device (system tests).
#include <gtest/gtest.h>

#include <string>

#include "backend/respond.hpp"
#include "main/app.hpp"
#include "main/login.hpp"
#include "main/update.hpp"
#include "multipart/file_data.hpp"
#include "settings.hpp"

using namespace webserver;

namespace {

const std::string kBoundary = "b0undary";

std::string form(const std::string& filename, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

http::Request post(const std::string& token) {
    http::Headers h;
    h.add("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    if (!token.empty()) h.add("Cookie", "login_token=" + token);
    return http::Request("POST", "/upload", http::Version::Http11, std::move(h), "10.0.0.1");
}

class UploadHead : public ::testing::Test {
protected:
    std::unique_ptr<main::App> app_ = main::App::on_device();

    void login_as(const std::string& user) { app_->login.reset({true, user, "landing", "t0ken"}); }
    http::Dispatch upload_form(const http::Request& request) { return main::upload_form(*app_, request); }

    // Feeds the body and returns the answer, which must not wait: nothing may run here.
    http::Response answer(const http::Request& request, const std::string& body) {
        http::Dispatch d = upload_form(request);
        EXPECT_TRUE(d.body);
        if (!d.body) return http::Response(0);
        d.body->on_data(body);
        http::Answer a = d.body->on_end(request);
        EXPECT_FALSE(a.waits());
        return std::move(a.response());
    }
};

TEST_F(UploadHead, WithoutALoginTheFileIsCheckedButNotKept) {
    const struct {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {form("kt9avb-armada_arm64.deb", std::string(100000, 'x')), 200, main::login_required().text()},
        {form("../x", "x"), 500, "Invalid File."},
        {form("a.deb", "x").substr(0, 70), 400, "Multipart stream is incomplete"},
    };
    for (const auto& c : cases) {
        // Someone else is logged in; this request's cookie is not theirs.
        login_as("user");
        http::Dispatch d = upload_form(post("stale"));
        ASSERT_TRUE(d.body);
        EXPECT_EQ(multipart::UploadSlot::in_use(), 0);
        http::Response r = answer(post("stale"), c.body);
        EXPECT_EQ(r.status(), c.status) << c.text;
        EXPECT_EQ(r.text(), c.text);
    }
}

TEST_F(UploadHead, ThirdUploadThatWouldKeepDataIsTurnedAwayAtTheHead) {
    login_as("user");
    auto first = upload_form(post("t0ken"));
    auto second = upload_form(post("t0ken"));
    ASSERT_TRUE(first.body && second.body);
    EXPECT_EQ(multipart::UploadSlot::in_use(), 2);

    auto third = upload_form(post("t0ken"));
    ASSERT_TRUE(third.answer);
    EXPECT_EQ(third.answer->response().status(), 503);
    EXPECT_EQ(third.answer->response().headers().get("Retry-After"), "10");
    // One that keeps nothing is read as usual.
    EXPECT_TRUE(upload_form(post("")).body);

    first.body.reset();
    EXPECT_TRUE(upload_form(post("t0ken")).body);
}

TEST_F(UploadHead, NameTheUserMayNotStoreIsRefusedAndItsSlotFreed) {
    login_as("user");
    // A name with the AVB stem is no package either: nothing is stored, nothing installed.
    for (const char* name : {"notes.txt", "kt9avb-armada_arm64.zip"}) {
        SCOPED_TRACE(name);
        http::Response r = answer(post("t0ken"), form(name, "secret"));
        EXPECT_EQ(r.text(), backend::respond_refer("Invalid File.", "/landing").text());
        EXPECT_EQ(r.headers().get(backend::kOutcomeField), "failure");
        EXPECT_EQ(multipart::UploadSlot::in_use(), 0);
    }

    // A package name goes on to work that waits (and is not run here).
    http::Dispatch d = upload_form(post("t0ken"));
    d.body->on_data(form("kt9avb-armada_arm64.deb.gpg", "x"));
    EXPECT_TRUE(d.body->on_end(post("t0ken")).waits());
}

TEST_F(UploadHead, UnsignedPackageIsInstalledOnlyWhereTheBuildAllowsIt) {
    const auto with_unsigned = [this](bool allowed) {
        backend::PackagePlaces places = app_->packages;
        places.allow_unsigned = allowed;
        app_ = std::make_unique<main::App>(app_->device, app_->history, app_->journal.path(), places,
                                           "./pending-change");
    };
    with_unsigned(false);
    login_as("user");
    http::Response r = answer(post("t0ken"), form("kt9avb-armada_arm64.deb", "plain package"));
    EXPECT_EQ(r.text(), main::unsigned_package_refused().text());
    EXPECT_NE(r.text().find("kt9avb-armada_arm64.deb.gpg"), std::string::npos);
    EXPECT_EQ(r.headers().get(backend::kOutcomeField), "failure");
    EXPECT_EQ(multipart::UploadSlot::in_use(), 0);

    // The privileged user's copy is only stored, as any file of theirs.
    login_as(std::string(settings::PRIVILEGED_USER));
    http::Dispatch d = upload_form(post("t0ken"));
    d.body->on_data(form("kt9avb-armada_arm64.deb", "x"));
    EXPECT_TRUE(d.body->on_end(post("t0ken")).waits());

    // Allowed by the build: stored and installed as the encrypted package is.
    with_unsigned(true);
    login_as("user");
    d = upload_form(post("t0ken"));
    d.body->on_data(form("kt9avb-armada_arm64.deb", "x"));
    EXPECT_TRUE(d.body->on_end(post("t0ken")).waits());
}

}  // namespace
